// The GeoIP lookup of one address, with its memcached cache.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// "NOT PUBLIC" for a private, loopback or multicast address; the cached or freshly received
// answer (a mapping) for any other; False when there is no usable answer. Never raises, and the
// token never appears in a message.
py::object get_geoip(py::object ip, py::object geo_token, py::object sys_proxy, py::object headers,
                     py::object log);

// The module attribute naming the memcached server of the cache: (host, port).
py::tuple geoip_cache_server();

} // namespace vexa
