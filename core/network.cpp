#include "core/network.hpp"

#include "core/constants.hpp"
#include "core/kept_objects.hpp"
#include "core/py_classes.hpp"

namespace vexa {

namespace {

constexpr const char *msg_binding_socket_failed =
    "An error occurred while binding the socket to {}:{}: {}";

constexpr const char *text_exchange_cut_off =
    "no whole answer within {} seconds: the exchange was ended";
constexpr const char *text_redirect_refused =
    "the answer {} redirects to another address, which is not followed";

// Closes the probe socket however the bind ends, also when an error escapes to the caller.
struct ClosingSocket {
    py::object sock;
    ~ClosingSocket() {
        py::error_scope keep_pending_error;
        try {
            sock.attr("close")();
        } catch (...) {
        }
    }
};

// --- the whole exchange against one clock ----------------------------------------------------
//
// The HTTP client bounds each socket operation only, so an answer dripped a byte at a time never
// times out. Each exchange therefore notes the connections it takes from its pools, and a watchdog
// shuts their sockets down when the exchange's time is up: the blocked read returns at once, and
// the exchange fails as timed out.

// The exchange running on this thread (attribute "exchange"), seen by the pools when they hand
// out a connection.
const py::object &running_exchange() {
    return kept([] { return py::module_::import("threading").attr("local")(); });
}

// The pool classes made so far, by the class they watch.
const py::object &watched_pool_classes() {
    return kept([] { return py::object(py::dict()); });
}

// Raises an error object as it is.
[[noreturn]] void raise_object(py::handle error) {
    raise_error(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error);
}

py::object base_adapter() {
    return py::module_::import("requests.adapters").attr("HTTPAdapter");
}

py::object timeout_error() {
    return py::module_::import("requests.exceptions").attr("Timeout");
}

// The seconds a request's time-out allows for the whole exchange: a number, or the sum of a
// (connect, read) pair; None leaves the exchange unbounded, as the client would.
py::object whole_limit(py::handle timeout) {
    if (timeout.is_none() || !PyTuple_Check(timeout.ptr()))
        return py::reinterpret_borrow<py::object>(timeout);
    py::object total = py::int_(0);
    for (py::handle part : timeout) {
        if (part.is_none())
            return py::none();
        total = total + part;
    }
    return total;
}

// Notes what the exchange running on this thread uses ("conns" or "socks"), if one runs.
void note_in_exchange(const char *kind, py::handle item) {
    py::object exchange = py::getattr(running_exchange(), "exchange", py::none());
    if (!exchange.is_none())
        append(exchange.attr(kind), item);
}

// The timer's work: the exchange is marked as cut off, then every socket it uses is shut down:
// those of the connections it took (a kept connection may have been made by an earlier exchange)
// and those it made (a connection whose answer ends it gives its socket up to the answer). Only
// the shutdown of the descriptor: the reading thread still owns and closes the socket.
void cut_off(py::object exchange) {
    exchange.attr("fired") = true;
    py::object shutdown = py::module_::import("socket").attr("socket").attr("shutdown");
    py::object both = py::module_::import("socket").attr("SHUT_RDWR");
    py::list socks = exchange.attr("socks");
    for (py::handle conn : exchange.attr("conns"))
        append(socks, py::getattr(conn, "sock", py::none()));
    for (py::handle sock : socks)
        if (!sock.is_none())
            silently([&] { shutdown(sock, both); });
}

// The exchanges under way in this process, and the watchdog thread that ends those whose time is
// up. One thread for all, polling the clock: a thread per exchange would cost two hand-overs of
// the interpreter lock per request, which a process busy with an attack makes slow.
const py::object &watched_exchanges() {
    return kept([] {
        return py::module_::import("types").attr("SimpleNamespace")(
            "exchanges"_a = py::list(), "pid"_a = 0, "thread"_a = py::none(),
            "stop"_a = py::none());
    });
}

void watch_deadlines(py::object stop) {
    py::object time = py::module_::import("time");
    py::list exchanges = watched_exchanges().attr("exchanges");
    // A poll of the clock, not a wait of the service: not shortened for the tests.
    while (!truthy(stop.attr("wait")(exchange_watch_poll_s))) {
        double now = time.attr("monotonic")().cast<double>();
        for (py::handle exchange : py::list(exchanges))
            if (!truthy(exchange.attr("fired")) && now >= exchange.attr("deadline").cast<double>())
                cut_off(py::reinterpret_borrow<py::object>(exchange));
    }
}

long own_pid() {
    return py::module_::import("os").attr("getpid")().cast<long>();
}

// The watchdog of this process, started with its first exchange (a forked process has none).
void ensure_watchdog() {
    py::object state = watched_exchanges();
    long pid = own_pid();
    if (state.attr("pid").cast<long>() == pid)
        return;
    // Claimed before the interpreter runs: another thread asking meanwhile starts no second one.
    state.attr("pid") = pid;
    state.attr("exchanges") = py::list();
    py::module_ threading = py::module_::import("threading");
    py::object stop = threading.attr("Event")();
    py::object thread =
        threading.attr("Thread")("target"_a = py::cpp_function([stop] { watch_deadlines(stop); }),
                                 "daemon"_a = true, "name"_a = "vexa-exchange-watchdog");
    state.attr("stop") = stop;
    state.attr("thread") = thread;
    thread.attr("start")();
}

// Run at exit, before the interpreter is finalised: a daemon thread that wakes during
// finalisation is ended where it stands, and the watchdog's frames would then release their
// objects without the interpreter lock, which crashes the exit now and then.
void stop_watchdog() {
    py::object state = watched_exchanges();
    if (state.attr("thread").is_none() || state.attr("pid").cast<long>() != own_pid())
        return;
    state.attr("stop").attr("set")();
    state.attr("thread").attr("join")();
}

// A connection class that notes the socket it connects in the running exchange.
py::object watched_connection(py::handle connection_class) {
    py::object base = py::reinterpret_borrow<py::object>(connection_class);
    std::string name = py::str(base.attr("__name__"));
    py::object cls = make_class("vexa_core", name.c_str(), py::make_tuple(base), py::dict());
    def_method(cls, "connect", [base](py::object self) {
        base.attr("connect")(self);
        note_in_exchange("socks", py::getattr(self, "sock", py::none()));
    });
    return cls;
}

// A pool class that notes each connection it hands out, and each socket its connections make, in
// the running exchange.
py::object watched_pool(py::handle pool_class) {
    if (py::hasattr(pool_class, "notes_connections"))
        return py::reinterpret_borrow<py::object>(pool_class);
    py::object made = watched_pool_classes();
    if (has_member(made, pool_class))
        return made[pool_class];
    py::object base = py::reinterpret_borrow<py::object>(pool_class);
    // The bases' names: the client's error texts name them ("HTTPConnectionPool(host=...)").
    std::string name = py::str(base.attr("__name__"));
    py::object cls =
        make_class("vexa_core", name.c_str(), py::make_tuple(base),
                   py::dict("notes_connections"_a = true,
                            "ConnectionCls"_a = watched_connection(base.attr("ConnectionCls"))));
    def_method(cls, "_get_conn", [base](py::object self, py::args args, py::kwargs kwargs) {
        py::object conn = base.attr("_get_conn")(self, *args, **kwargs);
        note_in_exchange("conns", conn);
        return conn;
    });
    made[pool_class] = cls;
    return cls;
}

void watch_pools(py::handle manager) {
    py::dict watched;
    for (auto [scheme, pool_class] : py::dict(manager.attr("pool_classes_by_scheme")))
        watched[scheme] = watched_pool(pool_class);
    manager.attr("pool_classes_by_scheme") = watched;
}

// requests' own transport, with the whole exchange bounded and redirects refused.
py::object adapter_send(py::object self, py::object request, py::object stream, py::object timeout,
                        py::object verify, py::object cert, py::object proxies) {
    auto send = [&] {
        py::object resp = base_adapter().attr("send")(self, request, "stream"_a = stream,
                                                      "timeout"_a = timeout, "verify"_a = verify,
                                                      "cert"_a = cert, "proxies"_a = proxies);
        // The body too, inside the exchange's time (the client would read it after the transport).
        if (!truthy(stream))
            (void)py::object(resp.attr("content"));
        return resp;
    };
    py::object limit = whole_limit(timeout);
    py::object resp;
    if (limit.is_none()) {
        resp = send();
    } else {
        double deadline =
            py::module_::import("time").attr("monotonic")().cast<double>() + limit.cast<double>();
        py::object exchange = py::module_::import("types").attr("SimpleNamespace")(
            "conns"_a = py::list(), "socks"_a = py::list(), "fired"_a = false,
            "deadline"_a = deadline);
        ensure_watchdog();
        py::object exchanges = watched_exchanges().attr("exchanges");
        running_exchange().attr("exchange") = exchange;
        append(exchanges, exchange);
        py::object error = caught([&] { resp = send(); });
        exchanges.attr("remove")(exchange);
        running_exchange().attr("exchange") = py::none();
        // A cut-off exchange fails whatever came of it: a body ended by the shutdown may look
        // whole.
        if (truthy(exchange.attr("fired"))) {
            if (resp)
                resp.attr("close")();
            py::object cut =
                timeout_error()(format(text_exchange_cut_off, limit), "request"_a = request);
            if (error)
                PyException_SetCause(cut.ptr(), error.inc_ref().ptr());
            raise_object(cut);
        }
        if (error)
            raise_object(error);
    }
    if (truthy(resp.attr("is_redirect"))) {
        resp.attr("close")();
        raise_object(
            py::module_::import("requests.exceptions")
                .attr("RequestException")(format(text_redirect_refused, resp.attr("status_code")),
                                          "request"_a = request, "response"_a = resp));
    }
    return resp;
}

const py::object &exchange_adapter() {
    return kept([] {
        py::object base = base_adapter();
        py::object cls =
            make_class("vexa_core", "ExchangeAdapter", py::make_tuple(base), py::dict());
        def_method(cls, "init_poolmanager",
                   [base](py::object self, py::args args, py::kwargs kwargs) {
                       base.attr("init_poolmanager")(self, *args, **kwargs);
                       watch_pools(self.attr("poolmanager"));
                   });
        def_method(cls, "proxy_manager_for",
                   [base](py::object self, py::args args, py::kwargs kwargs) {
                       py::object manager = base.attr("proxy_manager_for")(self, *args, **kwargs);
                       watch_pools(manager);
                       return manager;
                   });
        def_method(cls, "send", &adapter_send, "request"_a, "stream"_a = false,
                   "timeout"_a = py::none(), "verify"_a = true, "cert"_a = py::none(),
                   "proxies"_a = py::none());
        return cls;
    });
}

} // namespace

bool bind_socket(py::object host, py::object port, py::object log) {
    py::object socket = py::module_::import("socket");
    ClosingSocket probe{socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"))};
    // The servers reuse their addresses; the probe must judge the address the same way.
    probe.sock.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_REUSEADDR"), 1);
    try {
        probe.sock.attr("bind")(py::make_tuple(host, port));
        return true;
    } catch (py::error_already_set &e) {
        // Only the system's socket errors mean "not free now"; a bad port or type is the caller's.
        if (!e.matches(PyExc_OSError))
            throw;
        log_event(log, "error", "network", msg_binding_socket_failed, host, port, error_text(e));
        return false;
    }
}

py::object init_session() {
    py::object session = py::module_::import("requests").attr("Session")();
    // Only what a caller passes with a request applies: no proxies, .netrc or bundle from the
    // environment.
    session.attr("trust_env") = false;
    py::object adapter = exchange_adapter()();
    session.attr("mount")("https://", adapter);
    session.attr("mount")("http://", adapter);
    return session;
}

void prepare_network() {
    running_exchange();
    watched_exchanges();
    py::module_::import("atexit").attr("register")(py::cpp_function(&stop_watchdog));
    exchange_adapter();
    watched_pool_classes();
}

} // namespace vexa
