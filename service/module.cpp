// vexa: the service's main program. Loading it loads vexa_core and its shared state.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(vexa, m) {
    py::module_ core = py::module_::import("vexa_core");
    m.attr("q_dv") = core.attr("q_dv");
}
