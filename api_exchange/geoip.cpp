#include "api_exchange/geoip.hpp"

#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "core/http_answer.hpp"
#include "core/scoped.hpp"

#include <optional>

namespace vexa {

namespace {

constexpr const char *msg_cache_read_failed =
    "An error occurred while processing GeoIP data from memcached: {}";
constexpr const char *msg_answer_refused =
    "An error occurred while processing the data from GeoIP server for {}: {}";
constexpr const char *msg_cache_write_failed =
    "An error occurred while storing GeoIP data in memcached: {} (data: {})";
constexpr const char *msg_lookup_failed =
    "An error occurred while processing JSON data from GeoIP server for IP {}: {}";
constexpr const char *text_not_public = "NOT PUBLIC";
constexpr const char *text_read_timeout = "Read timed out";

// a + b with the interpreter's own error for operands that do not add up.
py::object concat(py::handle a, py::handle b) {
    return checked(PyNumber_Add(a.ptr(), b.ptr()));
}

py::object cache_key(py::handle address) {
    return concat(py::str("geoip_"), address);
}

// Private, loopback or multicast. A text that is no address is not turned away here: the cache
// and the vendor decide about it.
bool not_public(py::handle address) {
    bool found = false;
    silently([&] {
        py::object parse = py::module_::import("netaddr").attr("IPAddress");
        found = truthy(parse(address).attr("is_private")()) ||
                truthy(parse(address).attr("is_loopback")()) ||
                truthy(parse(address).attr("is_multicast")());
    });
    return found;
}

std::optional<py::object> cached(py::handle client, py::handle address, py::handle log) {
    std::optional<py::object> hit;
    auto failure = guarded([&] {
        py::object memout = client.attr("get")(cache_key(address));
        if (!truthy(memout))
            return;
        py::object data = py::module_::import("ast").attr("literal_eval")(
            memout.attr("decode")("utf-8", "ignore"));
        // A stored answer was usable when it was written; "cc" is not asked for again.
        if (status_success(data))
            hit = data;
    });
    if (failure)
        log_event(log, "error", "geo", msg_cache_read_failed, quoted(masked(*failure)));
    return hit;
}

// The address comes from the management port: percent-encoded, none of its characters can add a
// parameter or end the query, while IPv4 and IPv6 addresses pass unchanged.
py::object vendor_url(py::handle geo_token, py::handle address) {
    py::object quoted = py::module_::import("urllib.parse").attr("quote")(address, "safe"_a = ":");
    py::object url = concat(core_attr("geoip_api_uri"), py::str("geo_token="));
    url = concat(concat(url, geo_token), py::str("&ip="));
    return concat(url, quoted);
}

// The vendor's members that a lookup keeps, in the vendor's order.
py::dict reduced(py::handle answer) {
    py::dict data;
    for (py::handle member : answer.attr("items")()) {
        py::object key = member[py::int_(0)];
        for (const char *name : geoip_extract_list)
            if (py_equal(key, name)) {
                data[key] = member[py::int_(1)];
                break;
            }
    }
    return data;
}

// The answer is still the lookup's result when it cannot be kept: the next lookup asks again.
void store(py::handle client, py::handle address, py::handle data, py::handle log) {
    auto failure = guarded([&] {
        client.attr("set")(cache_key(address), data, "expire"_a = geoip_cache_expiry_s,
                           "noreply"_a = true);
    });
    if (failure)
        log_event(log, "error", "geo", msg_cache_write_failed, quoted(masked(*failure)), data);
}

py::object lookup(py::handle ip, py::object &address, py::handle geo_token, py::handle sys_proxy,
                  py::handle headers, py::handle log) {
    address = ip.attr("strip")();
    py::object client_class = py::module_::import("pymemcache.client.base").attr("Client");
    // A cache that accepts and never answers must fail well inside the caller's GeoIP limit: the
    // caller abandons the lookup then, but a thread blocked in a read would stay blocked.
    Released client(client_class(geoip_cache_server(), "connect_timeout"_a = geoip_cache_timeout_s,
                                 "timeout"_a = geoip_cache_timeout_s));
    if (not_public(address))
        return py::str(text_not_public);
    if (auto hit = cached(*client, address, log))
        return *hit;

    py::object answer;
    {
        Released session(core_attr("init_session")());
        answer = session->attr("get")(
            vendor_url(geo_token, address), "proxies"_a = sys_proxy, "headers"_a = headers,
            "verify"_a = core_attr("vendor_tls_verify"), "timeout"_a = vendor_geo_timeout_s);
    }
    if (!answered_20x(answer)) {
        log_event(log, "error", "geo", msg_answer_refused, quoted(address), answer);
        return py::bool_(false);
    }
    py::dict data = reduced(py::module_::import("json").attr("loads")(answer.attr("text")));
    // An answer that says "success" without "cc" fails here, loudly.
    if (!status_success(data) || !truthy(data[py::str("cc")]))
        return py::bool_(false);
    store(*client, address, data, log);
    return data;
}

} // namespace

py::tuple geoip_cache_server() {
    return core_attr("geoip_cache_server");
}

py::object get_geoip(py::object ip, py::object geo_token, py::object sys_proxy, py::object headers,
                     py::object log) {
    py::object address = ip;
    py::object result;
    auto failure =
        guarded([&] { result = lookup(ip, address, geo_token, sys_proxy, headers, log); });
    if (!failure)
        return result;
    // The vendor's time-out is an ordinary outcome under the management port's own time limit.
    if (!has_member(*failure, text_read_timeout)) {
        log_failed_request(log, "geo", msg_lookup_failed, quoted(address), *failure);
    }
    return py::bool_(false);
}

} // namespace vexa
