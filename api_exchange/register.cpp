#include "core/registry.hpp"

#include "api_exchange/file_install.hpp"
#include "api_exchange/item_sync.hpp"
#include "core/failure_text.hpp"

namespace vexa {

void register_api_exchange(pybind11::module_ &m) {
    // Built at import, so no thread or forked child compiles the masking or conversion expressions.
    prepare_failure_text();
    prepare_item_sync();
    // file_install.hpp
    m.def("nginx_save_data", &nginx_save_data, "t"_a, "fdir"_a, "fname"_a, "data"_a, "log"_a);
    // item_sync.hpp
    m.def("pel_openapi_nginx_get_data", &pel_openapi_nginx_get_data, "url"_a, "fname"_a, "fdir"_a,
          "auth_data"_a, "headers"_a, "proxies"_a, "log"_a);
    m.def("pel_openapi_nginx_get_hash", &pel_openapi_nginx_get_hash, "url"_a, "auth_data"_a,
          "headers"_a, "proxies"_a, "log"_a, "debug"_a);
    m.def("pel_openapi_nginx_processing", &pel_openapi_nginx_processing, "last_hash"_a, "fname"_a,
          "fdir"_a, "url"_a, "key"_a, "headers"_a, "api_proxy"_a, "log"_a, "debug"_a);
}

} // namespace vexa
