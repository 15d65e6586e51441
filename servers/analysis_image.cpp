#include "servers/analysis_image.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "analysis/lean_models.hpp"
#include "core/constants.hpp"
#include "core/process_limits.hpp"
#include "core/scoped.hpp"
#include "servers/analysis_helper.hpp"
#include "servers/socket_wire.hpp"

namespace vexa {

namespace {

constexpr char order_models = 'M';
constexpr char order_helper = 'H';
constexpr char order_wait = 'W';
constexpr char reply_done = 'K';
constexpr char reply_pid = 'P';
constexpr char reply_exit = 'E';
constexpr char reply_failed = 'X';

// The longest the service waits for the image's reply to its models; reading their form is the
// longest order (a second or so for the largest vocabularies).
constexpr double image_models_limit_s = 60;
// The other orders (a helper forked, a helper's exit) are waited for like a helper's take of a
// job: a handler may be waiting for the helper they renew.
constexpr double image_order_limit_s = helper_take_limit_s;
// Waits shortened in tests keep this much: forking a helper on a busy machine takes longer than a
// shortened limit, and a slow answer is not a hung image.
constexpr double image_reply_limit_floor_s = 5;

constexpr const char *msg_image_lost = "the analysis image is lost";
constexpr const char *msg_image_silent = "the analysis image did not answer within {} s";

constexpr const char *pending_attr = "_analysis_image";

py::module_ core_module() {
    return py::module_::import("vexa_core");
}

} // namespace

struct AnalysisImage {
    py::object process; // a process of the fork context
    int control = -1;   // the service's end
    py::object log;
    // An order went unanswered or the image is gone. A late reply would answer the next order,
    // so none is sent any more; the helpers alive keep serving.
    bool lost = false;
    std::string lost_because; // the failed order's error

    ~AnalysisImage() {
        if (control >= 0)
            close(control);
    }
};

namespace {

// Set by the thread that starts an image. The image runs on the forking thread alone, so it reads
// that thread's copy.
thread_local bool starting_image = false;

// Runs first in every child forked from this process. In the image, the process facility's
// after-fork step would open an authenticated connection to the manager for each shared object
// to take a reference of the image's own. The image borrows the service's references instead; it
// never uses the objects itself (the service process holds its references to them for its whole
// life, and the image, the helpers and the children never outlive it), and the children, forked by
// plain fork, inherit them with no connection and open their own at first use. The objects still
// forget the parent's connections (that is a step of its own) and their manager.
void borrow_parent_references() {
    if (!starting_image)
        return;
    starting_image = false;
    // On any failure the remaining objects keep the facility's own step.
    silently([] {
        py::object registry =
            py::module_::import("multiprocessing.util").attr("_afterfork_registry");
        py::object base_proxy = py::module_::import("multiprocessing.managers").attr("BaseProxy");
        py::object take_reference = base_proxy.attr("_after_fork");
        py::object id_of = py::module_::import("builtins").attr("id");
        for (const char *name : manager_objects) {
            py::object proxy = core_attr(name);
            if (!py::isinstance(proxy, base_proxy))
                continue;
            py::object proxy_id = id_of(proxy);
            // Keys are (order, id of the object, step).
            for (py::handle key : py::list(registry.attr("keys")())) {
                py::object step = key[py::int_(2)];
                if (py_equal(key[py::int_(1)], proxy_id) && step.is(take_reference))
                    registry.attr("pop")(key, py::none());
            }
            proxy.attr("_manager") = py::none();
        }
    });
}

// --- in the image
// ---------------------------------------------------------------------------------

// The image as its helpers and their children will share it. The garbage of the set-up collected
// and what remains kept out of the collector's passes for good: a child's collection never writes
// to (and so never copies) the pages of the models' objects. Then the allocator's free pages given
// back, so that no fork copies their page tables and no exit tears them down, and what remains
// mapped with huge pages where it can be.
void settle_before_forks() {
    py::module_ gc = py::module_::import("gc");
    gc.attr("collect")();
    gc.attr("freeze")();
    malloc_trim(0);
    map_resident_memory_with_huge_pages();
}

void reply(int control, const std::string &message) {
    (void)send_with_fds(control, message.data(), message.size(), {});
}

class Image {
  public:
    Image(py::object log, int control, int watch)
        : log_(std::move(log)), control_(control), watch_(watch) {}

    [[noreturn]] void run() {
        for (;;) {
            pollfd fds[2] = {{control_, POLLIN, 0}, {watch_, POLLIN, 0}};
            int ready;
            {
                py::gil_scoped_release nogil;
                ready = poll(fds, 2, -1);
            }
            if (ready < 0 && errno != EINTR)
                _exit(1);
            if (ready <= 0)
                continue;
            if (fds[1].revents != 0)
                _exit(0); // the service is gone; the helpers see it themselves
            char message[16];
            std::vector<int> received;
            ssize_t got = receive_with_fds(control_, message, sizeof(message), received);
            if (got <= 0)
                _exit(0); // the service closed its end
            std::string answer;
            auto failure =
                guarded([&] { answer = serve(message, static_cast<size_t>(got), received); });
            for (int fd : received)
                if (fd >= 0)
                    close(fd);
            reply(control_,
                  failure ? reply_failed + std::string(failure->cast<std::string>()) : answer);
        }
    }

  private:
    // One order; a descriptor it keeps or passes on is taken out of `fds` (set to -1).
    std::string serve(const char *message, size_t size, std::vector<int> &fds) {
        if (message[0] == order_models && size == 2 && fds.size() == 1)
            return take_models(message[1] != 0, std::exchange(fds[0], -1));
        if (message[0] == order_helper && size == 1 && fds.size() == 1)
            return fork_helper(fds[0]);
        if (message[0] == order_wait && size == 1 + sizeof(std::int32_t)) {
            std::int32_t pid;
            std::memcpy(&pid, message + 1, sizeof(pid));
            return wait_for(pid);
        }
        raise_error(PyExc_ValueError, py::str("an order the image does not know"));
    }

    // The form is mapped shared and read only: every helper and child reads the same pages, and
    // a fork copies no page table of it.
    std::string take_models(bool debug, int file) {
        AtExit closed([file] { close(file); });
        struct stat st {};
        if (fstat(file, &st) < 0)
            raise_from_errno();
        auto size = static_cast<size_t>(st.st_size);
        void *data = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
        if (data == MAP_FAILED)
            raise_from_errno();
        std::shared_ptr<const void> keep(data, [size](const void *p) {
            if (p != nullptr)
                munmap(const_cast<void *>(p), size);
        });
        py::tuple models = lean_models_from(static_cast<const char *>(data), size, keep);
        py::object types = py::module_::import("types");
        view_ = types.attr("SimpleNamespace")("_rf"_a = models[0], "_vect"_a = models[1],
                                              "_log"_a = log_, "_debug"_a = py::bool_(debug));
        prepare_job_road(view_);
        warm_analysis_road();
        settle_before_forks();
        return std::string(1, reply_done);
    }

    std::string fork_helper(int helper_control) {
        if (view_.is_none())
            raise_error(PyExc_RuntimeError, py::str("the image has no models yet"));
        pid_t image = getpid();
        pid_t pid = py::module_::import("os").attr("fork")().cast<pid_t>();
        if (pid == 0) {
            // The helper ends with its image, which ends with the service: also a helper that is
            // stopped and cannot see the service's end for itself.
            if (!signalled_at_parent_end(SIGKILL, image))
                _exit(0);
            close(control_);
            try {
                run_analysis_helper(view_, helper_control, watch_);
            } catch (...) {
            }
            _exit(1);
        }
        return tagged_number(reply_pid, pid);
    }

    std::string wait_for(pid_t pid) {
        int status = 0;
        pid_t got;
        {
            py::gil_scoped_release nogil;
            do
                got = waitpid(pid, &status, 0);
            while (got < 0 && errno == EINTR);
        }
        if (got != pid)
            raise_from_errno();
        return tagged_number(reply_exit, exit_code(status));
    }

    py::object log_;
    int control_;
    int watch_;
    py::object view_ = py::none();
};

[[noreturn]] void run_image(py::object log, int control, pid_t service) {
    // The watch below needs this process to run; the kernel's signal does not, so a stopped image
    // ends with the service too (and its helpers with it). The image is forked by the thread that
    // starts the service or builds the server, which outlives the server.
    if (!signalled_at_parent_end(SIGKILL, service))
        _exit(0);
    close_inherited_descriptors(control, log);
    int watch = watch_service(service);
    warm_first_analysis();
    Image(std::move(log), control, watch).run();
}

// --- in the service
// ---------------------------------------------------------------------------------

std::shared_ptr<AnalysisImage> start_image(py::object log) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0)
        raise_from_errno();
    auto image = std::make_shared<AnalysisImage>();
    image->control = pair[0];
    image->log = log;
    int theirs = pair[1];
    AtExit close_theirs([theirs] { close(theirs); });
    py::object target =
        py::cpp_function([log, theirs, service = getpid()]() { run_image(log, theirs, service); });
    py::object process = mp_context().attr("Process")("target"_a = target);
    process.attr("daemon") = true; // ended at the service's own exit
    {
        starting_image = true;
        AtExit started([] { starting_image = false; });
        process.attr("start")();
    }
    // Out of the process facility's registry of children, whose every start() reaps the finished
    // children of other threads: only the image's owner reads how it ended.
    py::module_::import("multiprocessing.process").attr("_children").attr("discard")(process);
    image->process = process;
    return image;
}

// One order and its reply, waited for at most `limit_s` (at least the floor); the GIL is released
// while the image works. An order unanswered or a channel at its end loses the image.
std::string order(AnalysisImage &image, const std::string &message, std::initializer_list<int> fds,
                  double limit_s) {
    if (image.lost)
        raise_error(PyExc_RuntimeError, py::str(msg_image_lost));
    double limit = std::max(scaled(limit_s), image_reply_limit_floor_s);
    std::string answer(512, '\0');
    ssize_t got = -1;
    bool timed_out = false;
    {
        py::gil_scoped_release nogil;
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(limit));
        if (image.control >= 0 &&
            send_with_fds(image.control, message.data(), message.size(), fds)) {
            for (;;) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                pollfd p{image.control, POLLIN, 0};
                int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready == 0)
                    timed_out = true;
                if (ready <= 0)
                    break;
                do
                    got = recv(image.control, answer.data(), answer.size(), MSG_DONTWAIT);
                while (got < 0 && errno == EINTR);
                break;
            }
        }
    }
    if (got == 0)
        errno = EPIPE;
    if (got <= 0) {
        int error = errno;
        image.lost = true;
        image.lost_because = timed_out ? std::string(format(msg_image_silent, limit))
                                       : std::string(std::strerror(error));
    }
    if (timed_out)
        raise_error(PyExc_TimeoutError, format(msg_image_silent, limit));
    if (got <= 0)
        raise_from_errno();
    answer.resize(static_cast<size_t>(got));
    if (answer[0] == reply_failed)
        raise_error(PyExc_RuntimeError, py::str(answer.substr(1)));
    return answer;
}

std::int32_t number_in(const std::string &answer, char tag) {
    if (answer.size() != 1 + sizeof(std::int32_t) || answer[0] != tag)
        raise_error(PyExc_RuntimeError, py::str("an answer of the image out of order"));
    std::int32_t value;
    std::memcpy(&value, answer.data() + 1, sizeof(value));
    return value;
}

// The models' lean form in a memory file of its own, for the image to map.
int models_file(py::handle server) {
    std::string form = lean_models_form(server.attr("_rf"), server.attr("_vect"));
    int file = memfd_create("vexa-models", MFD_CLOEXEC);
    if (file < 0)
        raise_from_errno();
    AtExit close_on_failure([file] { close(file); });
    for (size_t written = 0; written < form.size();) {
        ssize_t n = write(file, form.data() + written, form.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            raise_from_errno();
        written += static_cast<size_t>(n);
    }
    close_on_failure.dismiss();
    return file;
}

} // namespace

void start_analysis_image(py::object log) {
    auto image = start_image(std::move(log));
    py::capsule holder(new std::shared_ptr<AnalysisImage>(image),
                       [](void *p) { delete static_cast<std::shared_ptr<AnalysisImage> *>(p); });
    py::object previous = py::getattr(core_module(), pending_attr, py::none());
    core_module().attr(pending_attr) = holder;
    if (!previous.is_none())
        end_analysis_image(**py::capsule(previous).get_pointer<std::shared_ptr<AnalysisImage>>());
}

std::shared_ptr<AnalysisImage> claim_analysis_image(py::handle server) {
    std::shared_ptr<AnalysisImage> image;
    py::object log = server.attr("_log");
    py::object pending = py::getattr(core_module(), pending_attr, py::none());
    if (!pending.is_none()) {
        auto candidate = *py::capsule(pending).get_pointer<std::shared_ptr<AnalysisImage>>();
        if (candidate->log.is(log) && candidate->process.attr("exitcode").is_none()) {
            image = candidate;
            core_module().attr(pending_attr) = py::none();
        }
    }
    if (!image)
        image = start_image(log);
    try {
        int file = models_file(server);
        AtExit closed([file] { close(file); });
        char message[2] = {order_models, truthy(server.attr("_debug")) ? '\1' : '\0'};
        std::string answer = order(*image, std::string(message, 2), {file}, image_models_limit_s);
        if (answer != std::string(1, reply_done))
            raise_error(PyExc_RuntimeError, py::str("an answer of the image out of order"));
    } catch (...) {
        end_analysis_image(*image);
        throw;
    }
    return image;
}

pid_t fork_helper(AnalysisImage &image, int control) {
    return number_in(order(image, std::string(1, order_helper), {control}, image_order_limit_s),
                     reply_pid);
}

py::object helper_exit_code(AnalysisImage &image, pid_t helper) {
    py::object code = py::none();
    silently([&] {
        code = py::int_(number_in(
            order(image, tagged_number(order_wait, helper), {}, image_order_limit_s), reply_exit));
    });
    return code;
}

bool image_lost(const AnalysisImage &image) {
    return image.lost;
}

py::str image_lost_reason(const AnalysisImage &image) {
    return py::str(image.lost_because);
}

py::object image_exit_code(AnalysisImage &image) {
    py::object code = py::none();
    if (image.process)
        silently([&] { code = image.process.attr("exitcode"); });
    return code;
}

void end_analysis_image(AnalysisImage &image) {
    if (image.control >= 0) {
        shutdown(image.control, SHUT_RDWR);
        close(image.control);
        image.control = -1;
    }
    if (!image.process)
        return;
    py::object process = image.process;
    image.process = py::object();
    process.attr("join")(scaled(5.0));
    if (process.attr("exitcode").is_none()) {
        process.attr("kill")();
        process.attr("join")();
    }
}

void prepare_analysis_image() {
    py::module_::import("os").attr("register_at_fork")(
        "after_in_child"_a = py::cpp_function(&borrow_parent_references));
}

} // namespace vexa
