#include "service/configuration.hpp"

#include "core/scoped.hpp"
#include "service/service_constants.hpp"

#include <array>

namespace vexa {

constexpr const char *msg_conf_rejected = "No configuration file vexa.conf found";
constexpr const char *msg_start = "START";
constexpr const char *msg_reading = "Reading configuration";
constexpr const char *msg_tcp_socket_failed =
    "An error occurred while processing tcp_socket settings from {}: {}";
constexpr const char *msg_vexa_socket_failed =
    "An error occurred while processing vexa_socket settings from {}: {}";
constexpr const char *msg_api_socket_failed =
    "An error occurred while processing api_socket settings from {}: {}";
constexpr const char *msg_mgmt_socket_failed =
    "An error occurred while processing mgmt_socket settings from {}: {}";
constexpr const char *msg_conf_not_correct = "Configuration file {} is not correct: {}:";
constexpr const char *msg_conf_complete = "Configuration check is complete";
constexpr const char *msg_kwaf_conf_missing = "File not found: {}";

constexpr const char *user_agent = "Kelvora AI VEXA Service ({})";

namespace {

// Which server an address option sets.
enum class Server { ml, api, mgmt };

struct SocketOption {
    const char *name;
    Server server;
    const char *failure;
};

// vexa_socket comes after tcp_socket, so the newer name wins when both are valid.
constexpr std::array<SocketOption, 4> socket_options = {{
    {"tcp_socket", Server::ml, msg_tcp_socket_failed},
    {"vexa_socket", Server::ml, msg_vexa_socket_failed},
    {"api_socket", Server::api, msg_api_socket_failed},
    {"mgmt_socket", Server::mgmt, msg_mgmt_socket_failed},
}};

void set_address(ServiceState &s, Server server, py::object host, py::object port) {
    switch (server) {
    case Server::ml:
        s.ml_server_host = host;
        s.ml_server_port = port;
        break;
    case Server::api:
        s.api_server_host = host;
        s.api_server_port = port;
        break;
    case Server::mgmt:
        s.mgmt_server_host = host;
        s.mgmt_server_port = port;
        break;
    }
}

// host:port, the port between the first and a possible second ":"; a value without ":" is no
// address and changes nothing.
void read_socket_option(ServiceState &s, py::object config, const SocketOption &option) {
    auto failed = guarded([&] {
        py::object value = config.attr("get")("main", option.name);
        if (!has_member(value, ":"))
            return;
        py::list parts = value.attr("split")(":");
        py::object host = parts[0];
        py::object port = py::module_::import("builtins").attr("int")(parts[1]);
        set_address(s, option.server, host, port);
    });
    if (failed)
        log_event(s.log, "error", "network", option.failure, s.vexa_conf_file, *failed);
}

bool is_comment(py::handle re, py::handle line) {
    return !re.attr("match")("^\\s*#", line).is_none();
}

py::dict proxy_map(py::object url) {
    py::dict map;
    map["http"] = url;
    map["https"] = url;
    return map;
}

// Every kwaf_api_conf line in file order: each token it holds overrides what an earlier line set.
void read_api_conf_lines(ServiceState &s, py::handle re, py::list lines) {
    py::object get_api_and_proxy = core_attr("get_api_and_proxy");
    for (py::handle line : lines) {
        if (is_comment(re, line) || !has_member(line, "kwaf_api_conf") ||
            re.attr("match")("^\\s*kwaf_api_conf.+", line).is_none())
            continue;
        // false: the line holds no such token; "" and the no-proxy map are values.
        py::object host = get_api_and_proxy("host", line, s.log);
        if (!host.is(py::bool_(false)))
            s.api_uri = host;
        py::object sys = get_api_and_proxy("sys", line, s.log);
        if (!sys.is(py::bool_(false)))
            s.sys_proxy = sys;
        py::object api = get_api_and_proxy("api", line, s.log);
        if (!api.is(py::bool_(false)))
            s.api_proxy = api;
    }
}

// The proxy directives run after every kwaf_api_conf line, so they win wherever they stand;
// "none" keeps what was set before. False when the line names the directive without matching it:
// nothing more is read from that line.
bool read_proxy_directive(ServiceState &s, py::handle re, py::handle line, const char *name,
                          const char *pattern, py::object &proxy) {
    if (!has_member(line, name))
        return true;
    py::object match = re.attr("match")(pattern, line);
    if (match.is_none())
        return false;
    py::object value = match.attr("group")(1);
    if (!py_equal(value, "none"))
        proxy = proxy_map(core_attr("add_url_schema")(value, s.log));
    return true;
}

} // namespace

bool read_service_configuration(ServiceState &s) {
    py::object config = py::module_::import("configparser").attr("ConfigParser")();
    // A missing or unreadable file is skipped by the reader itself: every option is then absent.
    if (guarded([&] { config.attr("read")(s.vexa_conf_file); })) {
        log_event(s.log, "error", "os", py::str(msg_conf_rejected));
        return false;
    }
    // A word that is not a truth word is not caught: it ends main.
    if (truthy(config.attr("has_option")("main", "debug")))
        s.debug = config.attr("getboolean")("main", "debug");
    else
        s.debug = py::bool_(false);

    log_event(s.log, "info", "os", py::str(msg_start));
    log_event(s.log, "info", "os", py::str(msg_reading));

    s.ml_server_host = py::str("127.0.0.1");
    s.ml_server_port = py::int_(5101);
    s.api_server_host = py::str("127.0.0.1");
    s.api_server_port = py::int_(5102);
    s.mgmt_server_host = py::str("127.0.0.1");
    s.mgmt_server_port = py::int_(5103);

    auto failed = guarded([&] {
        for (const SocketOption &option : socket_options)
            if (truthy(config.attr("has_option")("main", option.name)))
                read_socket_option(s, config, option);
    });
    if (failed) {
        log_event(s.log, "error", "settings", msg_conf_not_correct, s.vexa_conf_file, *failed);
        return false;
    }
    log_event(s.log, "info", "os", py::str(msg_conf_complete));

    py::dict headers;
    headers["User-Agent"] = format(user_agent, s.uuid);
    s.headers = headers;
    return true;
}

void read_waf_configuration(ServiceState &s) {
    s.api_uri = py::str("");
    s.sys_proxy = py::dict();
    s.api_proxy = py::dict();

    py::object exists = py::module_::import("os").attr("path").attr("exists");
    while (!truthy(exists(s.kwaf_conf_file))) {
        log_event(s.log, "error", "setting", msg_kwaf_conf_missing, s.kwaf_conf_file);
        wait_seconds(kwaf_conf_poll);
    }

    py::list lines = read_lines(s.kwaf_conf_file);
    py::module_ re = py::module_::import("re");
    read_api_conf_lines(s, re, lines);
    for (py::handle line : lines) {
        if (is_comment(re, line))
            continue;
        if (!read_proxy_directive(s, re, line, "kwaf_sys_proxy", "^\\s*kwaf_sys_proxy\\s+(\\S+);",
                                  s.sys_proxy))
            continue;
        read_proxy_directive(s, re, line, "kwaf_api_proxy", "^\\s*kwaf_api_proxy\\s+(\\S+);",
                             s.api_proxy);
    }
}

} // namespace vexa
