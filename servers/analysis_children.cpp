#include "servers/analysis_children.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/constants.hpp"
#include "core/kept_objects.hpp"
#include "core/manager_connections.hpp"
#include "core/scoped.hpp"
#include "core/service_commands.hpp"
#include "servers/analysis_helper.hpp"
#include "servers/analysis_image.hpp"
#include "servers/child_records.hpp"
#include "servers/socket_wire.hpp"

namespace vexa {

namespace {

constexpr const char *msg_helper_lost =
    "ML: the helper process of the analysis children ended (exit code {}); a new one is started";
constexpr const char *msg_helper_silent =
    "ML: the helper process of the analysis children started no job within {} s; it is ended and "
    "a new one is started";
constexpr const char *msg_helper_not_started =
    "ML: the helper process of the analysis children could not be started: {}";
constexpr const char *msg_image_lost =
    "ML: the analysis image that the helpers are forked from is lost ({}); no helper can be "
    "started until the service restarts";
constexpr const char *msg_image_ended = "exit code {}";
constexpr const char *msg_no_helper = "no helper of the analysis children is running";

constexpr const char *children_attr = "_analysis_children";

using Clock = std::chrono::steady_clock;

// A descriptor closed with its last holder: a handler that is still using the control channel
// of a helper being replaced never finds its number reused under it.
struct Descriptor {
    int fd;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { close(fd); }
};

// The service's side of one of a server's helpers. Read and replaced with the GIL held.
struct HelperSlot {
    pid_t pid = 0;                       // the helper, a child of the server's analysis image
    std::shared_ptr<Descriptor> watch;   // its process descriptor: readable once it has ended
    std::shared_ptr<Descriptor> control; // the service's end of the control channel
    int generation = 0;                  // one more for every helper started in this slot
    // A renewal is under way: the jobs go to the other helpers meanwhile.
    bool renewing = false;
};

// A server's helpers, a fixed number from its construction on, and the image they are forked
// from. A child's fork takes a millisecond or more of one processor, a good part of the analysis
// it is for, so one helper forks for a few processors' worth of analyses; the jobs go to the
// helpers in turn.
struct Children {
    std::shared_ptr<AnalysisImage> image;
    std::vector<HelperSlot> helpers;
    std::atomic<std::uint64_t> jobs_handed{0};
    // Under the start lock: the server is closed, so no helper is started any more; the service
    // was ordered to restart (once: every handler may find the same fault).
    bool stopped = false;
    bool restart_ordered = false;
};

std::atomic<std::uint64_t> next_job_id{1};

// Starts, replaces and ends helpers one at a time: the image takes one order at a time.
const py::object &start_lock() {
    return kept([] { return py::object(py::module_::import("threading").attr("Lock")()); });
}

// Notified, under the start lock, whenever a renewal ends.
const py::object &renewal_ended() {
    return kept([] {
        return py::object(py::module_::import("threading").attr("Condition")(start_lock()));
    });
}

// A helper forked from the server's analysis image, watched by a process descriptor: the
// helper is the image's child, which reaps it when asked for its exit code.
void start_helper(Children &all, HelperSlot &c) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0)
        raise_from_errno();
    auto ours = std::make_shared<Descriptor>(pair[0]);
    int theirs = pair[1];
    AtExit close_theirs([theirs] { close(theirs); });
    // A hung helper must not hold a handler (and its permit) without bound: a job it does not
    // take in time is refused, and the handler replaces the helper as one that ended.
    auto limit = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::duration<double>(scaled(helper_take_limit_s)))
                     .count();
    timeval take_limit{static_cast<time_t>(limit / 1000000),
                       static_cast<suseconds_t>(limit % 1000000)};
    if (setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &take_limit, sizeof(take_limit)) < 0)
        raise_from_errno();
    pid_t pid = fork_helper(*all.image, theirs);
    int watch = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (watch < 0) {
        int error = errno;
        kill(pid, SIGKILL); // not yet reaped: the pid is still the helper's
        (void)helper_exit_code(*all.image, pid);
        errno = error;
        raise_from_errno();
    }
    c.pid = pid;
    c.watch = std::make_shared<Descriptor>(watch);
    c.control = ours;
    ++c.generation;
}

std::shared_ptr<Children> children_of(py::handle server) {
    py::object holder = py::getattr(server, children_attr, py::none());
    if (holder.is_none())
        raise_error(PyExc_ValueError, py::str("the server has no analysis children"));
    return *py::capsule(holder).get_pointer<std::shared_ptr<Children>>();
}

// How long a helper may take to start a job. The waits shortened for tests stop at a floor that a
// new helper's first forks on a busy machine fit in.
double helper_take_limit() {
    return std::max(scaled(helper_take_limit_s), helper_take_limit_floor_s);
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// Whether the helper has ended within `seconds`.
bool ended_within(const HelperSlot &c, double seconds) {
    if (!c.watch)
        return true;
    auto deadline = after(seconds);
    py::gil_scoped_release nogil;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{c.watch->fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// Ends a helper: its end of file, then its exit, which ends its children in turn. Its exit code,
// or None when it had to be killed or the image cannot tell. A silent helper is killed at once: it
// would not read the end of file.
py::object end_helper(Children &all, HelperSlot &c, bool silent = false) {
    if (c.control)
        shutdown(c.control->fd, SHUT_RDWR);
    c.control.reset();
    if (c.pid == 0)
        return py::none();
    bool ended = !silent && ended_within(c, scaled(child_terminate_grace_s));
    if (!ended)
        syscall(SYS_pidfd_send_signal, c.watch->fd, SIGKILL, nullptr, 0);
    py::object exitcode = helper_exit_code(*all.image, c.pid);
    c.pid = 0;
    c.watch.reset();
    return ended ? exitcode : py::none();
}

void order_restart(Children &all) {
    if (std::exchange(all.restart_ordered, true))
        return;
    restart_service();
}

// A helper that is gone, or silent, is replaced once, by a renewal that the first handler to
// notice starts on a thread of its own; the jobs meanwhile go to the helpers alive. A lost image
// can start no helper: it is reported once, with one restart order, and its helpers alive keep
// serving. Should no helper start otherwise, the service restarts itself.
void renew(Children &all, HelperSlot &c, int generation, py::handle log, bool silent) {
    Held one_start(start_lock());
    silently([&] {
        if (all.stopped || c.generation != generation)
            return;
        bool was_running = c.pid != 0; // not so when the last start failed
        py::object exitcode = end_helper(all, c, silent);
        std::optional<py::str> failure;
        if (!image_lost(*all.image))
            failure = guarded([&] { start_helper(all, c); });
        if (image_lost(*all.image)) {
            if (all.restart_ordered)
                return;
            py::object image_exit = image_exit_code(*all.image);
            log_event(log, "error", "ml", msg_image_lost,
                      image_exit.is_none() ? image_lost_reason(*all.image)
                                           : format(msg_image_ended, image_exit));
            order_restart(all);
            return;
        }
        if (silent)
            log_event(log, "error", "ml", msg_helper_silent, helper_take_limit());
        else if (was_running)
            log_event(log, "error", "ml", msg_helper_lost, exitcode);
        if (failure) {
            log_event(log, "error", "ml", msg_helper_not_started, *failure);
            order_restart(all);
        }
    });
    c.renewing = false;
    silently([] { renewal_ended().attr("notify_all")(); });
}

// Starts the renewal of a helper found gone or silent, unless one is under way or done already.
void request_renewal(const std::shared_ptr<Children> &all, size_t index, int generation,
                     py::handle log, bool silent) {
    HelperSlot &c = all->helpers[index];
    if (c.renewing || c.generation != generation || image_lost(*all->image))
        return;
    c.renewing = true;
    py::object run =
        py::cpp_function([all, index, generation, log = py::reinterpret_borrow<py::object>(log),
                          silent] { renew(*all, all->helpers[index], generation, log, silent); });
    auto failure = guarded([&] {
        py::module_::import("threading")
            .attr("Thread")("target"_a = run, "daemon"_a = true)
            .attr("start")();
    });
    if (failure) // no thread to spare: the noticing handler renews itself
        renew(*all, c, generation, log, silent);
}

// The helper of the job's turn or, when it is gone or being renewed, the next one alive. While
// none is alive but some are being renewed, waits for a renewal to end, until `until`. A slot left
// empty by a failed start is tried again. None when no helper is alive.
std::optional<size_t> live_slot(const std::shared_ptr<Children> &all, std::uint64_t turn,
                                Clock::time_point until, py::handle log) {
    size_t n = all->helpers.size();
    for (;;) {
        bool renewing = false;
        for (size_t k = 0; k < n; ++k) {
            size_t i = static_cast<size_t>((turn + k) % n);
            HelperSlot &s = all->helpers[i];
            if (!s.renewing && !s.control)
                request_renewal(all, i, s.generation, log, false);
            if (s.renewing)
                renewing = true;
            else if (s.control)
                return i;
        }
        double left = std::chrono::duration<double>(until - Clock::now()).count();
        if (!renewing || left <= 0)
            return std::nullopt;
        const py::object &ended = renewal_ended();
        if (!truthy(ended.attr("acquire")(true, left)))
            return std::nullopt;
        Released release(ended, "release");
        bool any = std::any_of(all->helpers.begin(), all->helpers.end(),
                               [](const HelperSlot &s) { return s.renewing; });
        // The lock itself may have taken most of the wait (a renewal holds it throughout).
        left = std::chrono::duration<double>(until - Clock::now()).count();
        if (any && left > 0)
            ended.attr("wait")(left);
    }
}

// A helper that took no job in time is ended at once (its renewal, already marked, ends it too),
// before the job's fate is judged: ended, it can no longer start it. Its process descriptor names
// it, whoever renewed the slot meanwhile.
void end_silent_helper(const std::shared_ptr<Descriptor> &watch, double grace) {
    if (!watch)
        return;
    syscall(SYS_pidfd_send_signal, watch->fd, SIGKILL, nullptr, 0);
    pollfd p{watch->fd, POLLIN, 0};
    py::gil_scoped_release nogil;
    while (poll(&p, 1, static_cast<int>(grace * 1000)) < 0 && errno == EINTR) {
    }
}

// The handler's ends of one job's channels and what arrived on them.
struct JobWatch {
    JobWatch(int f, int r, py::handle server_log)
        : fd(f), records(r), log(py::reinterpret_borrow<py::object>(server_log)) {}
    int fd;
    ChildRecords records;
    py::object log;  // whose process queues the child's records go to
    std::string out; // the length and the pickled values, for the child
    size_t sent = 0;
    std::string in;
    pid_t pid = 0;
    std::optional<std::int32_t> exitcode;
    bool closed = false;

    bool returned() const { return records.returned(); }
    bool settled() const { return returned() || exitcode || closed; }
    bool reaped() const { return exitcode || closed; }
    bool started() const { return pid > 0 || settled(); }

    void take(const char *data, size_t size) {
        in.append(data, size);
        constexpr size_t length = 1 + sizeof(std::int32_t);
        while (in.size() >= length) {
            std::int32_t value = 0;
            std::memcpy(&value, in.data() + 1, sizeof(value));
            if (in[0] == wire_started)
                pid = value;
            else if (in[0] == wire_exit)
                exitcode = value;
            in.erase(0, length);
        }
    }

    // The records that have arrived, to the service's log. Once the child has ended, all it wrote
    // is there to read: no record of a job is left behind when its watch is settled.
    void pass_records() {
        records.read_available();
        if (records.waiting()) {
            py::gil_scoped_acquire gil;
            records.deliver(log);
        }
    }

    // Sends what is left of the values and reads reports and records until `done` holds or the
    // deadline passes; false at the deadline. The GIL is released throughout but for the records.
    template <class Done> bool follow(Clock::time_point deadline, Done done) {
        py::gil_scoped_release nogil;
        for (;;) {
            if (done(*this)) {
                pass_records();
                return true;
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            short events = closed ? 0 : POLLIN;
            if (sent < out.size())
                events |= POLLOUT;
            // A record channel at its end is left out: it would show as ready every time.
            pollfd p[2] = {{fd, events, 0}, {records.ended() ? -1 : records.fd(), POLLIN, 0}};
            int ready = poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready <= 0)
                continue;
            if ((p[0].revents & POLLOUT) && sent < out.size()) {
                ssize_t n =
                    send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    sent += static_cast<size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    sent = out.size(); // no reader left: nothing more to send
            }
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[256];
                ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n > 0)
                    take(buffer, static_cast<size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    closed = true;
            }
            if (p[1].revents != 0)
                pass_records();
        }
    }
};

bool send_job(const std::shared_ptr<Descriptor> &control, std::uint64_t id, int connection,
              int channel, int records, int manager) {
    if (!control) {
        errno = EPIPE;
        return false;
    }
    char message[1 + sizeof(id)] = {wire_job};
    std::memcpy(message + 1, &id, sizeof(id));
    py::gil_scoped_release nogil;
    return send_with_fds(control->fd, message, sizeof(message),
                         {connection, channel, records, manager});
}

// At the time-out: the helper ends the child (TERM, after the grace KILL) and reaps it. Without a
// helper to ask, the handler sends the signals itself; the child is alive as long as its end of
// the job channel is open.
void end_child(const std::shared_ptr<Descriptor> &control, JobWatch &w, std::uint64_t id,
               double grace) {
    char message[1 + sizeof(id) + sizeof(grace)] = {wire_end};
    std::memcpy(message + 1, &id, sizeof(id));
    std::memcpy(message + 1 + sizeof(id), &grace, sizeof(grace));
    bool asked = false;
    if (control) {
        py::gil_scoped_release nogil;
        asked = send_with_fds(control->fd, message, sizeof(message), {});
    }
    auto reaped = [](const JobWatch &j) { return j.reaped(); };
    if (!asked && w.pid > 0 && !w.closed)
        kill(w.pid, SIGTERM);
    if (w.follow(after(grace + (asked ? grace + 1 : 0)), reaped))
        return;
    if (w.pid > 0 && !w.closed)
        kill(w.pid, SIGKILL);
    (void)w.follow(after(grace + 1), reaped);
}

// One hand-over of the job to a helper: a job channel and a record channel of its own, the
// connection and the channels sent on the control channel.
struct HandOver {
    std::unique_ptr<Descriptor> ours;
    std::unique_ptr<Descriptor> our_records;
    std::unique_ptr<JobWatch> watch;
    std::uint64_t id = next_job_id++;
    // The helper that got the job: another handler may replace a lost one meanwhile.
    std::shared_ptr<Descriptor> control;
    std::shared_ptr<Descriptor> helper; // its process descriptor
    int generation = 0;
    bool sent = false; // false: the helper is gone (errno tells why), the job untouched
};

HandOver hand_over(HelperSlot &c, const std::string &job, int connection, int manager,
                   py::handle server_log) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
        raise_from_errno();
    HandOver h;
    h.ours = std::make_unique<Descriptor>(pair[0]);
    Descriptor theirs(pair[1]);
    int record_pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, record_pair) < 0)
        raise_from_errno();
    h.our_records = std::make_unique<Descriptor>(record_pair[0]);
    Descriptor their_records(record_pair[1]);
    h.watch = std::make_unique<JobWatch>(pair[0], record_pair[0], server_log);
    h.watch->out = job;
    h.control = c.control;
    h.helper = c.watch;
    h.generation = c.generation;
    h.sent = send_job(h.control, h.id, connection, theirs.fd, their_records.fd, manager);
    return h;
}

// A manager connection lent to a child for one analysis, taken back however the analysis ends.
struct LentConnection {
    py::object connection = py::none(); // None: the child opens its own
    bool intact = false;                // the child returned: none of its calls was cut off
    LentConnection() {
        silently([&] { connection = lend_manager_connection(); });
    }
    LentConnection(const LentConnection &) = delete;
    LentConnection &operator=(const LentConnection &) = delete;
    ~LentConnection() {
        silently([&] { take_back_manager_connection(connection, intact); });
    }
};

// All of a server's helpers: each told at once, so they end together; then their image.
void end_helpers(Children &c) {
    for (HelperSlot &slot : c.helpers)
        if (slot.control)
            shutdown(slot.control->fd, SHUT_RDWR);
    for (HelperSlot &slot : c.helpers)
        (void)end_helper(c, slot);
    if (c.image)
        end_analysis_image(*c.image);
}

} // namespace

void start_analysis_children(py::handle server) {
    auto c = std::make_shared<Children>();
    c->helpers.resize(static_cast<size_t>(std::max(1, core_attr("analysis_helpers").cast<int>())));
    {
        Held one_start(start_lock());
        c->image = claim_analysis_image(server);
        try {
            for (HelperSlot &slot : c->helpers)
                start_helper(*c, slot);
        } catch (...) {
            end_helpers(*c); // those started before the failure
            throw;
        }
    }
    py::capsule holder(new std::shared_ptr<Children>(c),
                       [](void *p) { delete static_cast<std::shared_ptr<Children> *>(p); });
    py::setattr(server, children_attr, holder);
}

void stop_analysis_children(py::handle server) {
    if (py::getattr(server, children_attr, py::none()).is_none())
        return;
    std::shared_ptr<Children> c = children_of(server);
    Held one_start(start_lock());
    c->stopped = true;
    end_helpers(*c);
}

AnalysisEnd analyse_in_child(py::handle server, py::handle sock, py::tuple values,
                             long long output_before, double budget, double grace, py::handle log) {
    std::shared_ptr<Children> c = children_of(server);
    // The helpers in turn; a job that a helper lost or left untaken goes to the next one.
    std::uint64_t turn = c->jobs_handed++;
    py::bytes payload = py::module_::import("pickle").attr("dumps")(values, -1);
    std::string_view bytes = payload;
    std::uint64_t size = bytes.size();
    std::string job(reinterpret_cast<const char *>(&size), sizeof(size));
    job.append(bytes);
    int connection = sock.attr("fileno")().cast<int>();
    // The thread's manager connection goes with the job; it is the thread's again once the child
    // has returned (the handler makes no manager call meanwhile).
    LentConnection lent;
    int manager = lent.connection.is_none() ? -1 : lent.connection.attr("fileno")().cast<int>();
    // Where the child's log records go: the logger its image was started for.
    py::object server_log = server.attr("_log");

    auto deadline = after(budget);
    double take_limit = helper_take_limit();
    // A job is refused after its second failed hand-over: helpers that die as they are given work
    // are not chased for the whole budget.
    int failed_hand_overs = 0;
    for (;;) {
        std::optional<size_t> index =
            live_slot(c, turn, std::min(deadline, after(take_limit)), log);
        if (!index)
            return {AnalysisEnd::not_handed, py::none(), py::str(msg_no_helper)};
        HelperSlot &slot = c->helpers[*index];
        std::optional<HandOver> handed;
        auto failure =
            guarded([&] { handed.emplace(hand_over(slot, job, connection, manager, server_log)); });
        if (failure)
            return {AnalysisEnd::not_handed, py::none(), *failure};
        HandOver &h = *handed;
        JobWatch &w = *h.watch;
        if (!h.sent) {
            auto gone = guarded([] { raise_from_errno(); });
            request_renewal(c, *index, h.generation, log, false);
            if (++failed_hand_overs >= 2 || Clock::now() >= deadline)
                return {AnalysisEnd::not_handed, py::none(), *gone};
            ++turn;
            continue;
        }
        // A helper that starts no child on the job within the take limit is silent (stopped,
        // say), however many jobs its channel still takes: it is replaced, and, being ended
        // first, can no longer start the job, which goes to the next helper.
        auto take_deadline = std::min(deadline, after(take_limit));
        if (!w.follow(take_deadline, [](const JobWatch &j) { return j.started(); }) &&
            Clock::now() < deadline) {
            request_renewal(c, *index, h.generation, log, true);
            end_silent_helper(h.helper, grace);
            // What the helper wrote before its end ('S' for a child that took the job just now).
            (void)w.follow(after(grace), [](const JobWatch &j) { return j.reaped(); });
            if (w.pid <= 0 && !w.returned() && connection_output(sock) == output_before) {
                ++turn;
                continue;
            }
        }
        if (!w.follow(deadline, [](const JobWatch &j) { return j.settled(); })) {
            // No child took the job in the whole budget: the helper is alive but no longer
            // serving, and must not start the job once the handler has answered.
            if (w.pid <= 0) {
                request_renewal(c, *index, h.generation, log, true);
                end_silent_helper(h.helper, grace);
            }
            end_child(h.control, w, h.id, grace);
            if (!w.returned())
                return {AnalysisEnd::timed_out};
        }
        lent.intact = w.returned();
        if (w.returned())
            return {AnalysisEnd::returned};
        if (w.exitcode)
            return {AnalysisEnd::failed, py::int_(*w.exitcode)};
        // The end of the channel with no report from either: the helper is gone.
        request_renewal(c, *index, h.generation, log, false);
        // A job that no child took is still whole: another helper gets it while the budget lasts.
        // Nothing may have reached the connection meanwhile.
        bool untouched = w.pid <= 0 && connection_output(sock) == output_before;
        if (!untouched || Clock::now() >= deadline)
            return {AnalysisEnd::failed};
        ++turn;
    }
}

long long connection_output(py::handle sock) {
    int fd = sock.attr("fileno")().cast<int>();
    long long total = 0;
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) == 0)
        total += queued;
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
        total += static_cast<long long>(info.tcpi_bytes_acked);
    return total;
}

void prepare_analysis_children() {
    start_lock();
    renewal_ended();
    prepare_analysis_image();
}

} // namespace vexa
