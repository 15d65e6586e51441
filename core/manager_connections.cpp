#include "core/manager_connections.hpp"

#include "core/constants.hpp"
#include "core/kept_objects.hpp"
#include "core/py_classes.hpp"

namespace vexa {

namespace {

// The per-thread connections of the manager's proxies, made by install_proxy_connections.
py::object &connections_local() {
    static Lifelong<py::object> local;
    return local.get();
}

// The connections that no thread holds. A server starts a thread per request, and a thread's
// first proxy call would otherwise open a connection that the manager accepts, authenticates and
// serves from a thread of its own, all again for every request.
const py::list &idle_connections() {
    return kept([] { return py::list(); });
}

// Open, and with nothing to read: no reply left over from an earlier call, no end of file.
bool reusable(py::handle connection) {
    bool clean = false;
    silently(
        [&] { clean = !truthy(connection.attr("closed")) && !truthy(connection.attr("poll")(0)); });
    return clean;
}

void close_connection(py::handle connection) {
    silently([&] { connection.attr("close")(); });
}

// A kept idle connection that is still clean, or None.
py::object take_idle_connection() {
    const py::list &idle = idle_connections();
    while (py::len(idle) != 0) {
        py::object connection = idle.attr("pop")();
        if (reusable(connection))
            return connection;
        close_connection(connection);
    }
    return py::none();
}

// The proxies read the thread's connection as an attribute of the local; a thread without one
// takes an idle one before the proxy opens a new one.
py::object borrow_connection(py::object local, py::str name) {
    if (py_equal(name, "connection")) {
        py::object connection = take_idle_connection();
        if (!connection.is_none()) {
            py::setattr(local, "connection", connection);
            return connection;
        }
    }
    raise_error(PyExc_AttributeError, name);
}

// The connection a thread holds to the manager lives in a per-thread local of the facility's
// own, whose __init__ runs again in every thread that first uses a proxy, and each run registers
// one more after-fork step that is never dropped. With a new thread per connection that is a few
// hundred bytes per request for the life of the service. The manager's proxies get a local here
// instead, made before the first proxy and registered once. A process that the facility starts
// (the analysis image) forgets its parent's connection, as with the facility's own; an analysis
// child, forked plainly from a helper, starts from its image's empty local and is given the
// handler's connection (adopt_manager_connection) or opens its own at its first call.
void forget_connection(py::object local) {
    local.attr("__dict__").attr("clear")();
}

// A forked child never uses its parent's connections, however it was forked.
void forget_idle_connections() {
    idle_connections().attr("clear")();
}

} // namespace

void install_proxy_connections(py::handle manager) {
    py::object threading_local = py::module_::import("threading").attr("local");
    py::object cls =
        make_class("vexa_core", "ProxyConnections", py::make_tuple(threading_local), py::dict());
    def_method(cls, "__getattr__", &borrow_connection);
    py::object local = cls();
    py::module_::import("multiprocessing.util")
        .attr("register_after_fork")(local, py::cpp_function(&forget_connection));
    py::module_::import("os").attr("register_at_fork")(
        "after_in_child"_a = py::cpp_function(&forget_idle_connections));
    py::object managers = py::module_::import("multiprocessing.managers");
    set_member(managers.attr("BaseProxy").attr("_address_to_local"), manager.attr("address"),
               py::make_tuple(local, managers.attr("ProcessLocalSet")()));
    connections_local() = local;
    idle_connections();
}

void release_manager_connection() {
    py::object local = connections_local();
    if (!local)
        return;
    py::object connection = local.attr("__dict__").attr("pop")("connection", py::none());
    if (connection.is_none())
        return;
    const py::list &idle = idle_connections();
    if (py::len(idle) < idle_manager_connections && reusable(connection))
        append(idle, connection);
    else
        close_connection(connection);
}

py::object lend_manager_connection() {
    py::object local = connections_local();
    if (!local)
        return py::none();
    py::object connection = local.attr("__dict__").attr("pop")("connection", py::none());
    if (!connection.is_none() && reusable(connection))
        return connection;
    if (!connection.is_none())
        close_connection(connection);
    return take_idle_connection();
}

void take_back_manager_connection(py::object connection, bool intact) {
    if (connection.is_none())
        return;
    py::object local = connections_local();
    py::object own = local.attr("__dict__");
    if (intact && reusable(connection) && !has_member(own, "connection"))
        own["connection"] = connection;
    else
        close_connection(connection);
}

void adopt_manager_connection(int fd) {
    py::object connection =
        py::module_::import("multiprocessing.connection").attr("Connection")(fd);
    connections_local().attr("__dict__")["connection"] = connection;
}

} // namespace vexa
