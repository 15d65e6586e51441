/*
 * Binds the exchange functions to the Python module, each under its C++ name and with named
 * arguments. The two prepare calls come first, so an exception from either stops the registration
 * before a name is bound.
 */
#include "api_exchange/dv_sender.hpp"
#include "api_exchange/file_install.hpp"
#include "api_exchange/geoip.hpp"
#include "api_exchange/item_sync.hpp"
#include "api_exchange/status_probe.hpp"
#include "api_exchange/vhosts_list.hpp"
#include "api_exchange/zozov.hpp"
#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "core/registry.hpp"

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
    // The quoted keywords are matched to the C++ parameters by position alone. All nine parameters
    // here are py::object, so swapping two keywords still compiles and silently exchanges the
    // arguments; a wrong number of keywords does not compile.
    m.def("pel_openapi_nginx_processing", &pel_openapi_nginx_processing, "last_hash"_a, "fname"_a,
          "fdir"_a, "url"_a, "key"_a, "headers"_a, "api_proxy"_a, "log"_a, "debug"_a);
    // vhosts_list.hpp
    m.def("get_vhosts_list", &get_vhosts_list, "mlvh_list_prev"_a, "url"_a, "key"_a, "api_proxy"_a,
          "headers"_a, "log"_a, "debug"_a);
    // dv_sender.hpp
    m.def("dv_sender", &dv_sender, "data_list"_a, "set_dv_data_uri"_a, "api_proxy"_a, "headers"_a,
          "cookie"_a, "log"_a, "debug"_a);
    m.def("update_dv_data_df", &update_dv_data_df, "dv_data_df"_a);
    // status_probe.hpp
    m.def("get_url_status", &get_url_status, "url"_a, "headers"_a, "proxies"_a, "log"_a);
    // geoip.hpp
    m.def("get_geoip", &get_geoip, "ip"_a, "geo_token"_a, "sys_proxy"_a, "headers"_a, "log"_a);
    m.attr("geoip_cache_server") = py::make_tuple(geoip_cache_host, geoip_cache_port);
    // zozov.hpp
    m.def("get_zozov", &get_zozov, "fname"_a, "fdir"_a, "geo_token"_a, "sys_proxy"_a, "headers"_a,
          "log"_a);
}

} // namespace vexa
