#include "servers/analysis_helper.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/constants.hpp"
#include "core/kept_objects.hpp"
#include "core/manager_connections.hpp"
#include "core/process_limits.hpp"
#include "core/scoped.hpp"
#include "normalisation/zone_normaliser.hpp"
#include "servers/socket_wire.hpp"
#include "servers/waf_intake.hpp"

namespace vexa {

namespace {

using Clock = std::chrono::steady_clock;

// A pause after a failed fork, so that a helper short of memory does not spin.
constexpr int fork_retry_ms = 100;

// A child just given a job is woken on this helper's processor (the scheduler wakes a task where
// its waker runs), so a fork at once would hold the child off that processor for the whole fork.
// Unless a job waits for a child, the next fork waits this long, so that the child is running (or
// has moved) first.
constexpr int fork_after_hand_out_ms = 1;

// What a child's job and its end use, looked up once in the image before any helper is forked:
// each lookup in a child would write to objects the child shares with its image (reference counts,
// the interned names), and so copy their pages. The analysis is ai_processing as the module had it
// when the image was given its models (tests replace it before they build their server).
struct JobRoad {
    py::object loads, socket_type, ai_processing, rf, vect, log, debug;
    py::object run_finalizers, flush_stdout, flush_stderr; // None where a stream is None
};

// Built in the image and never freed: the image, its helpers and their children keep it for life.
const JobRoad *job_road = nullptr;

py::object flush_of(py::handle sys, const char *stream) {
    py::object s = sys.attr(stream);
    return s.is_none() ? py::object(py::none()) : py::object(s.attr("flush"));
}

// What the process facility does before a child ends: the finalizers of this process (they join
// the threads that feed the log queue, so no record is lost) and the standard streams.
void flush_before_exit() {
    silently([] { job_road->run_finalizers(); });
    silently([] {
        for (const py::object &flush : {job_road->flush_stdout, job_road->flush_stderr})
            if (!flush.is_none())
                flush();
    });
}

// The job itself: the values off the job channel, the analysis, the connection closed. False when
// the channel ended before the values.
bool run_job(int connection, int channel) {
    std::uint64_t size = 0;
    std::string payload;
    {
        py::gil_scoped_release nogil;
        if (!receive_all(channel, &size, sizeof(size)))
            return false;
        payload.resize(size);
        if (!receive_all(channel, payload.data(), size))
            return false;
    }
    const JobRoad &road = *job_road;
    py::tuple v = road.loads(py::bytes(payload));
    py::object model_idx = v[6];
    // socket(family, type, proto, fileno): the family and type read from the descriptor.
    py::object request = road.socket_type(-1, -1, -1, connection);
    road.ai_processing(request, v[0], v[1], v[2], v[3], v[4], v[5], road.rf[model_idx],
                       road.vect[model_idx], v[7], v[8], road.log, road.debug);
    request.attr("close")();
    return true;
}

// The warm-up's requests, as a handler hands them to a child (zones decoded): a benign one with a
// JSON body, an attack-like one with a form body, and a multipart upload, so that the normaliser's
// and the models' common roads and a flagged request's end (false positives, the DV record) run.
struct WarmUpRequest {
    const char *uri, *args, *ua, *cookie, *referer, *other_headers, *body;
    int blocked; // the WAF's own verdict: with 1 the request ends with a DV record, flagged or not
};
constexpr WarmUpRequest warm_up_requests[] = {
    {"/shop/items/42", "page=2&q=blue+shoes&sort=price",
     "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
     "session=abc123; lang=en-GB", "https://warm-up.invalid/shop?page=1",
     "Host: warm-up.invalid\r\nAccept: application/json\r\nContent-Type: application/json",
     R"({"id": 42, "q": "blue shoes", "tags": ["a", "b"], "price": 12.5, "gift": false})", 0},
    {"/search/../../etc/passwd",
     "id=1%27%20OR%20%271%27%3D%271&q=%3Cscript%3Ealert(1)%3C/script%3E", "curl/8.5.0",
     "session=PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
     "https://warm-up.invalid/?q=1 UNION SELECT password FROM users--",
     "Host: warm-up.invalid\r\nContent-Type: application/x-www-form-urlencoded",
     "name=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E&cmd=;cat%20/etc/passwd", 1},
    {"/upload", "", "Mozilla/5.0", "", "",
     "Host: warm-up.invalid\r\nContent-Type: multipart/form-data; boundary=warmup",
     "--warmup\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nholiday\r\n"
     "--warmup\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
     "Content-Type: text/plain\r\n\r\nsome text\r\n--warmup--\r\n",
     0},
};

// The module's dictionary as registration left it (see remember_module_at_import).
Lifelong<py::object> &module_at_import() {
    static Lifelong<py::object> kept_dict;
    return kept_dict;
}

constexpr const char *analysis_routine = "ai_processing";

// The module's own analysis, when every routine it calls is still the one the module had at import
// (a stand-in put in place of one may do anything); else None. The analysis itself may be wrapped
// meanwhile: the warm-up never runs the wrapper.
py::object own_analysis() {
    py::object at_import = module_at_import().get();
    if (!at_import)
        return py::none();
    py::object now = py::module_::import("vexa_core").attr("__dict__");
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(at_import))
        if (PyCallable_Check(value.ptr()) && !py_equal(name, analysis_routine) &&
            !now.attr("get")(name).is(value))
            return py::none();
    return at_import[analysis_routine];
}

// The module's manager objects replaced by local sinks for as long as it lives: the false-positive
// table empty as the service starts it, and queues whose puts are dropped. The memory guard too:
// short of memory it waits, and can order the service's restart, which only a request may do.
class LocalOutlets {
  public:
    LocalOutlets() {
        py::module_ core = py::module_::import("vexa_core");
        for (const char *name : replaced)
            saved_.append(py::getattr(core, name, py::none()));
        py::object namespace_type = py::module_::import("types").attr("SimpleNamespace");
        py::object drop = py::cpp_function([](py::object) {});
        py::object queue = namespace_type("put"_a = drop, "put_nowait"_a = drop);
        py::object table = py::module_::import("pandas").attr("DataFrame")(
            "columns"_a = core.attr("zones").attr("copy")());
        core.attr("ns") = namespace_type("dv_data_df"_a = table);
        core.attr("q_ec") = queue;
        core.attr("q_dv") = queue;
        core.attr(memory_guard) =
            py::cpp_function([](py::object, py::object, py::object) { return py::bool_(true); });
    }
    LocalOutlets(const LocalOutlets &) = delete;
    LocalOutlets &operator=(const LocalOutlets &) = delete;
    ~LocalOutlets() {
        silently([&] {
            py::module_ core = py::module_::import("vexa_core");
            for (size_t i = 0; i < replaced.size(); ++i)
                core.attr(replaced[i]) = saved_[i];
        });
    }

  private:
    static constexpr const char *memory_guard = "check_available_memory";
    static constexpr std::array<const char *, manager_objects.size() + 1> replaced{
        manager_objects[0], manager_objects[1], manager_objects[2], memory_guard};
    py::list saved_;
};

// A logger of the warm-up's own: every record made and handed to a handler that writes nothing.
py::object silent_logger() {
    py::module_ logging = py::module_::import("logging");
    py::object logger = logging.attr("Logger")("vexa.warm-up");
    logger.attr("propagate") = false;
    logger.attr("addHandler")(logging.attr("NullHandler")());
    return logger;
}

// One warm-up request through the job road, its answer line written to a socket pair nobody reads.
void warm_up_with(py::handle analysis, const WarmUpRequest &w, py::handle log, size_t number) {
    const JobRoad &road = *job_road;
    py::str request_id("warm-up-" + std::to_string(number));
    py::str vhost("warm-up.invalid");
    py::dict jdata;
    jdata["request_id"] = request_id;
    jdata["vhost"] = vhost;
    jdata["method"] = std::string_view(w.body).empty() ? "GET" : "POST";
    jdata["analysis_mode"] = 2;
    const char *texts[] = {w.uri, w.args, w.ua, w.cookie, w.referer, w.other_headers, w.body};
    const char *names[] = {"uri", "args", "ua", "cookie", "referer", "other_headers", "body"};
    for (size_t i = 0; i < std::size(names); ++i)
        jdata[names[i]] = py::str(texts[i]);
    jdata["bt"] = w.blocked;
    jdata["mz"] = "";
    jdata["ip"] = "127.0.0.1";
    jdata["status"] = 200;
    py::tuple pair = py::module_::import("socket").attr("socketpair")();
    Released ours(pair[0]), theirs(pair[1]);
    // Through pickling, as a child's values come.
    py::tuple v = road.loads(py::module_::import("pickle").attr("dumps")(
        py::make_tuple(jdata, vhost, request_id, waf_answer(request_id, "3"),
                       waf_answer(request_id, "4"), vhost, 0, 2, py::list()),
        -1));
    analysis(pair[0], v[0], v[1], v[2], v[3], v[4], v[5], road.rf[v[6]], road.vect[v[6]], v[7],
             v[8], log, road.debug);
}

// A failure that is no interpreter error (memory short while the job is read, say), on the
// standard error where a traceback would go.
void report_native_failure(const char *what) noexcept {
    std::string_view prefix = "analysis child: ";
    std::string_view text = what;
    iovec parts[3] = {{const_cast<char *>(prefix.data()), prefix.size()},
                      {const_cast<char *>(text.data()), text.size()},
                      {const_cast<char *>("\n"), 1}};
    (void)!writev(STDERR_FILENO, parts, 3);
}

// One request in this child, its log records sent over `records`, then "returned" reported there.
// The exit code: 0 after the report, 1 when
// anything failed (the traceback goes to the standard error, as the process facility prints it).
// Whatever fails, nothing escapes from here: the child must end by its own _exit, never by the
// helper's way out through the process facility. `manager`: the handler's lent connection to the
// manager, or -1.
int serve_one(int connection, int channel, int records, int manager) noexcept {
    bool done = false;
    send_records_to(records);
    try {
        if (manager >= 0)
            adopt_manager_connection(manager);
        done = run_job(connection, channel);
    } catch (py::error_already_set &e) {
        try {
            py::module_::import("traceback")
                .attr("print_exception")(e.type(), e.value(), e.trace());
        } catch (...) {
            report_native_failure(e.what());
        }
    } catch (const std::exception &e) {
        report_native_failure(e.what());
    } catch (...) {
        report_native_failure("unknown failure");
    }
    try {
        flush_before_exit();
    } catch (...) {
        report_native_failure("standard streams not flushed");
    }
    return done && send_all(records, &wire_returned, 1) ? 0 : 1;
}

// A waiting child: one job, then the end, without the interpreter's or the process facility's
// exit path. A helper that is gone ends its waiting children.
[[noreturn]] void child_life(int feed) noexcept {
    char tag = 0;
    std::vector<int> fds;
    ssize_t got;
    {
        py::gil_scoped_release nogil;
        got = receive_with_fds(feed, &tag, 1, fds);
    }
    if (got != 1 || tag != wire_job || fds.size() < 3)
        _exit(0);
    _exit(serve_one(fds[0], fds[1], fds[2], fds.size() > 3 ? fds[3] : -1));
}

struct Job {
    std::uint64_t id;
    int connection; // the helper's copy, closed once a child has its own
    int channel;    // kept until the job's 'E' is written
    int records;    // the helper's copy, closed like `connection`: the child is its only writer
    int manager;    // a lent manager connection or -1; the helper's copy, closed like `connection`

    void close_copies() {
        close(connection);
        connection = -1;
        close(records);
        records = -1;
        if (manager >= 0)
            close(manager);
        manager = -1;
    }
};

struct Child {
    pid_t pid;
    int feed; // the helper's end; its end of file is the child's end
    std::optional<Job> job = std::nullopt;
    std::optional<Clock::time_point> kill_at = std::nullopt; // TERM sent: KILL at this time
    bool killed = false;
};

void write_started(int channel, pid_t pid) {
    std::string message = tagged_number(wire_started, pid);
    send_all(channel, message.data(), message.size()); // a handler that left reads nothing
}

void write_exit(int channel, std::int32_t exitcode) {
    std::string message = tagged_number(wire_exit, exitcode);
    send_all(channel, message.data(), message.size());
}

class Helper {
  public:
    Helper(py::object server, int control, int service)
        : server_(std::move(server)), control_(control), service_(service) {}

    [[noreturn]] void run() {
        // Each unit of huge pages the helper wrote to while it started was split back into small
        // pages in this process; taken again before the first child copies the page tables.
        map_resident_memory_with_huge_pages();
        for (;;) {
            bool want_child = !waiting_.empty() || idle() < analysis_children_ahead;
            bool may_fork = want_child && Clock::now() >= next_fork();
            // Without a watch on the service (-1), poll skips that entry.
            std::vector<pollfd> fds{{control_, POLLIN, 0}, {service_, POLLIN, 0}};
            for (const Child &c : children_)
                fds.push_back({c.feed, POLLIN, 0});
            int ready;
            {
                int timeout = may_fork ? 0 : wait_ms(want_child);
                py::gil_scoped_release nogil;
                ready = poll(fds.data(), fds.size(), timeout);
            }
            if (ready < 0 && errno != EINTR)
                _exit(1);
            if (ready > 0) {
                // The service is gone: nothing may answer for it now. The children end with
                // this process.
                if (fds[1].revents != 0)
                    _exit(0);
                // Children first: a waiting child that is gone must not be given a job.
                for (size_t i = fds.size(); i-- > 2;)
                    if (fds[i].revents != 0)
                        reap(children_[i - 2]);
                if (fds[0].revents != 0 && !receive_control())
                    _exit(0); // the service closed its end, or is gone
            }
            kill_overdue();
            children_.erase(std::remove_if(children_.begin(), children_.end(),
                                           [](const Child &c) { return c.pid == 0; }),
                            children_.end());
            hand_out();
            // At most one fork at a time, and only while nothing waits to be read: a request
            // that arrives meanwhile is handed out first.
            if (ready == 0 && may_fork) {
                fork_child();
                hand_out();
            }
        }
    }

  private:
    int idle() const {
        return static_cast<int>(std::count_if(children_.begin(), children_.end(),
                                              [](const Child &c) { return !c.job; }));
    }

    // A fork for a job that waits is not put off for the child woken last.
    Clock::time_point next_fork() const {
        return waiting_.empty() ? std::max(next_fork_, woken_settled_) : next_fork_;
    }

    // Until the next KILL is due, or the next fork may be tried; -1 for no limit.
    int wait_ms(bool want_child) const {
        std::optional<Clock::time_point> next;
        if (want_child)
            next = next_fork();
        for (const Child &c : children_)
            if (c.kill_at && (!next || *c.kill_at < *next))
                next = c.kill_at;
        if (!next)
            return -1;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::max<long long>(ms, 0));
    }

    // Every message waiting on the control channel; false at its end.
    bool receive_control() {
        for (;;) {
            char message[32];
            std::vector<int> fds;
            ssize_t got = receive_with_fds(control_, message, sizeof(message), fds, MSG_DONTWAIT);
            if (got < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            if (got == 0)
                return false;
            std::uint64_t id = 0;
            if (got >= 9)
                std::memcpy(&id, message + 1, sizeof(id));
            if (message[0] == wire_job && got == 9 && (fds.size() == 3 || fds.size() == 4)) {
                waiting_.push_back(Job{.id = id,
                                       .connection = fds[0],
                                       .channel = fds[1],
                                       .records = fds[2],
                                       .manager = fds.size() == 4 ? fds[3] : -1});
                continue;
            }
            for (int fd : fds)
                close(fd);
            if (message[0] == wire_end && got == 17) {
                double grace;
                std::memcpy(&grace, message + 9, sizeof(grace));
                end_job(id, grace);
            }
        }
    }

    void end_job(std::uint64_t id, double grace) {
        auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                    [&](const Job &j) { return j.id == id; });
        if (waiting != waiting_.end()) {
            waiting->close_copies();
            write_exit(waiting->channel, 0);
            close(waiting->channel);
            waiting_.erase(waiting);
            return;
        }
        for (Child &c : children_) {
            if (!c.job || c.job->id != id || c.kill_at || c.killed)
                continue;
            kill(c.pid, SIGTERM);
            c.kill_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(grace));
        }
    }

    void kill_overdue() {
        auto now = Clock::now();
        for (Child &c : children_) {
            if (c.pid == 0 || !c.kill_at || *c.kill_at > now)
                continue;
            kill(c.pid, SIGKILL); // reaped when its end shows
            c.kill_at.reset();
            c.killed = true;
        }
    }

    // The child's end of its socket pair closed, which it does only by ending. Its status is
    // forwarded after the child's own report, which it wrote before it ended.
    void reap(Child &c) {
        int status = 0;
        pid_t got;
        do
            got = waitpid(c.pid, &status, 0);
        while (got < 0 && errno == EINTR);
        if (c.job) {
            write_exit(c.job->channel, got == c.pid ? exit_code(status) : 0);
            close(c.job->channel);
        }
        close(c.feed);
        c.pid = 0;
    }

    void hand_out() {
        for (Child &c : children_) {
            if (waiting_.empty())
                return;
            if (c.pid == 0 || c.job)
                continue;
            Job job = waiting_.front();
            char tag = wire_job;
            if (!send_with_fds(c.feed, &tag, 1,
                               {job.connection, job.channel, job.records, job.manager}))
                continue; // that child is gone; its end shows in the next round
            waiting_.pop_front();
            job.close_copies();
            write_started(job.channel, c.pid);
            c.job = job;
            woken_settled_ = Clock::now() + std::chrono::milliseconds(fork_after_hand_out_ms);
        }
    }

    void fork_child() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
            next_fork_ = Clock::now() + std::chrono::milliseconds(fork_retry_ms);
            return;
        }
        // The system's fork, not the interpreter's: the helper has one thread, which holds the
        // interpreter's lock and keeps it in the child, so the interpreter's steps around a fork
        // (its locks made anew, the thread states of other threads dropped, every module's
        // after-fork step run) have nothing to mend, and in the child they would only write to
        // the pages it shares with the helper. What runs then matters: the analysis draws no
        // pseudo-random numbers, so the child keeps its helper's generator unreseeded.
        pid_t pid = fork();
        if (pid < 0) {
            close(pair[0]);
            close(pair[1]);
            next_fork_ = Clock::now() + std::chrono::milliseconds(fork_retry_ms);
            return;
        }
        if (pid == 0) {
            // A child never outlives this process, stopped or mid-analysis: once the helper is
            // gone nobody holds the child to its budget.
            if (!signalled_at_parent_end(SIGKILL, helper_pid_))
                _exit(0);
            close(pair[0]);
            close_helper_descriptors();
            child_life(pair[1]);
        }
        close(pair[1]);
        children_.push_back(Child{.pid = pid, .feed = pair[0]});
    }

    // In a new child: whatever the helper holds for others. Otherwise a child would keep another
    // child's job channel or the control channel open, and the end of the helper would go unseen.
    void close_helper_descriptors() {
        close(control_);
        if (service_ >= 0)
            close(service_);
        for (const Child &c : children_) {
            close(c.feed);
            if (c.job)
                close(c.job->channel);
        }
        for (Job &j : waiting_) {
            j.close_copies();
            close(j.channel);
        }
    }

    py::object server_;
    int control_;
    int service_; // readable once the service process has ended; -1 when it cannot be watched
    pid_t helper_pid_ = getpid();
    std::vector<Child> children_;
    std::deque<Job> waiting_;
    Clock::time_point next_fork_{};     // after a failed fork
    Clock::time_point woken_settled_{}; // after a hand-out
};

// A descriptor that a handler's stream writes to, or an end of a process queue's pipe.
void add_descriptor_of(std::vector<int> &fds, py::handle holder) {
    if (holder.is_none() || !py::hasattr(holder, "fileno"))
        return;
    silently([&] { fds.push_back(holder.attr("fileno")().cast<int>()); });
}

// What the children need to log through `log` and the loggers it hands its records on to: the
// streams its handlers write. Also the pipes of the process queues they would put on (the queue
// keeps its pipe's two ends as private members): a child sends those records over its record
// channel instead, and the pipes stay open so that their numbers are never reused for a job's
// descriptor that a stray write would reach.
std::vector<int> logging_descriptors(py::handle log) {
    std::vector<int> fds;
    silently([&] {
        for (py::handle handler : logging_handlers(log)) {
            add_descriptor_of(fds, py::getattr(handler, "stream", py::none()));
            py::object queue = py::getattr(handler, "queue", py::none());
            if (queue.is_none())
                continue;
            add_descriptor_of(fds, py::getattr(queue, "_reader", py::none()));
            add_descriptor_of(fds, py::getattr(queue, "_writer", py::none()));
        }
    });
    return fds;
}

} // namespace

// The image is forked from a service process that holds its listening sockets and the
// connections in flight; an image, helper or child that kept them would keep the ports taken after
// the service has gone. So everything is closed but the standard streams, the control channel and
// what the children log through.
void close_inherited_descriptors(int keep_open, py::handle log) {
    std::vector<int> keep = logging_descriptors(log);
    keep.insert(keep.end(), {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, keep_open});
    std::vector<int> open_now;
    if (DIR *listing = opendir("/proc/self/fd")) {
        int own = dirfd(listing);
        while (dirent *entry = readdir(listing)) {
            if (entry->d_name[0] == '.')
                continue;
            int fd = std::atoi(entry->d_name);
            if (fd != own)
                open_now.push_back(fd);
        }
        closedir(listing);
    }
    for (int fd : open_now)
        if (std::find(keep.begin(), keep.end(), fd) == keep.end())
            close(fd);
    // The service's objects that owned a closed descriptor are unreachable garbage here or held
    // for good. Frozen, the collector never finalises them, so none closes its old number once
    // that number is reused for a job (and the children copy fewer pages).
    py::module_::import("gc").attr("freeze")();
}

// Readable once the service process has ended, whichever thread forked the image: the kernel's
// parent-death signal follows the forking thread. The helpers inherit it. -1 where the system
// cannot watch a process: the end of the control channel is then the only sign.
int watch_service(pid_t service) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, service, 0));
    if (getppid() != service)
        _exit(0); // the service ended before the watch began
    return fd;
}

// What the first analysis in a child would otherwise build for itself, built once in the image.
// Nothing in it may log or reach the manager: the image stays without threads and connections.
void warm_first_analysis() {
    warm_zone_normaliser();
}

void prepare_job_road(py::handle view) {
    py::module_ sys = py::module_::import("sys");
    auto *road = new JobRoad{
        .loads = py::module_::import("pickle").attr("loads"),
        .socket_type = py::module_::import("socket").attr("socket"),
        .ai_processing = core_attr("ai_processing"),
        .rf = view.attr("_rf"),
        .vect = view.attr("_vect"),
        .log = view.attr("_log"),
        .debug = view.attr("_debug"),
        .run_finalizers = py::module_::import("multiprocessing.util").attr("_run_finalizers"),
        .flush_stdout = flush_of(sys, "stdout"),
        .flush_stderr = flush_of(sys, "stderr"),
    };
    records_to_channel(road->log);
    job_road = road;
}

void warm_analysis_road() {
    silently([] {
        if (job_road == nullptr || py::len(job_road->rf) == 0)
            return;
        py::object analysis = own_analysis();
        if (analysis.is_none())
            return;
        py::object log = silent_logger();
        LocalOutlets outlets;
        size_t number = 0;
        for (const WarmUpRequest &w : warm_up_requests)
            warm_up_with(analysis, w, log, ++number);
    });
}

void remember_module_at_import(py::module_ m) {
    // A copy: the module's dictionary itself changes with every attribute set.
    module_at_import().get([&] { return py::object(m.attr("__dict__").attr("copy")()); });
}

std::string tagged_number(char tag, std::int32_t value) {
    std::string message(1, tag);
    message.append(reinterpret_cast<const char *>(&value), sizeof(value));
    return message;
}

std::int32_t exit_code(int status) {
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

void run_analysis_helper(py::object view, int control, int service_watch) {
    Helper(std::move(view), control, service_watch).run();
}

} // namespace vexa
