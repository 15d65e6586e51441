#include "core/process_lock.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <pthread.h>
#include <sys/mman.h>

namespace vexa {

namespace {

// A robust, process-shared mutex on a page of its own, mapped shared so that every process forked
// after it was made uses the same one. When its holder ends, the next acquire is told so
// (EOWNERDEAD) and takes it over: what the lock guards lives in the manager process and is
// written in single calls, so it is never left half-changed by the holder's end.
class ProcessLock {
  public:
    ProcessLock() {
        void *page = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            raise_from_errno();
        mutex_ = static_cast<pthread_mutex_t *>(page);
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
        int error = pthread_mutex_init(mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
        if (error != 0) {
            munmap(mutex_, sizeof(pthread_mutex_t));
            raise_error(PyExc_OSError, py::make_tuple(error, std::strerror(error)));
        }
    }
    ProcessLock(const ProcessLock &) = delete;
    ProcessLock &operator=(const ProcessLock &) = delete;
    // The page stays mapped in the processes forked meanwhile; each unmaps its own copy.
    ~ProcessLock() { munmap(mutex_, sizeof(pthread_mutex_t)); }

    // Waits with the GIL released, as the interpreter's own locks do; a negative timeout waits
    // without limit.
    bool acquire(bool blocking, double timeout) {
        int error;
        if (!blocking) {
            error = pthread_mutex_trylock(mutex_);
        } else if (timeout < 0) {
            py::gil_scoped_release nogil;
            error = pthread_mutex_lock(mutex_);
        } else {
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            auto whole = static_cast<time_t>(timeout);
            until.tv_sec += whole;
            until.tv_nsec += static_cast<long>((timeout - static_cast<double>(whole)) * 1e9);
            if (until.tv_nsec >= 1000000000L) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000L;
            }
            py::gil_scoped_release nogil;
            do
                error = pthread_mutex_timedlock(mutex_, &until);
            while (error == EINTR);
        }
        if (error == EOWNERDEAD) {
            pthread_mutex_consistent(mutex_);
            return true;
        }
        // Held already, by another or (without waiting) by this thread; or not free in time.
        if (error == EBUSY || error == ETIMEDOUT || (!blocking && error == EDEADLK))
            return false;
        if (error != 0)
            raise_error(PyExc_RuntimeError, py::str(std::strerror(error)));
        return true;
    }

    void release() {
        int error = pthread_mutex_unlock(mutex_);
        if (error != 0)
            raise_error(PyExc_RuntimeError, py::str("release unlocked lock"));
    }

  private:
    pthread_mutex_t *mutex_;
};

} // namespace

void register_process_lock(py::module_ &m) {
    py::class_<ProcessLock, std::unique_ptr<ProcessLock>>(m, "ProcessLock")
        .def(py::init<>())
        .def("acquire", &ProcessLock::acquire, "blocking"_a = true, "timeout"_a = -1.0)
        .def("release", &ProcessLock::release)
        .def("__enter__", [](ProcessLock &l) { return l.acquire(true, -1.0); })
        .def("__exit__", [](ProcessLock &l, py::args) { l.release(); });
}

} // namespace vexa
