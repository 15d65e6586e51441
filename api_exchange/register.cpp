#include "core/registry.hpp"

#include "api_exchange/file_install.hpp"

namespace vexa {

void register_api_exchange(pybind11::module_ &m) {
    // file_install.hpp
    m.def("nginx_save_data", &nginx_save_data, "t"_a, "fdir"_a, "fname"_a, "data"_a, "log"_a);
}

} // namespace vexa
