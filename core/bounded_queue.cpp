#include "core/bounded_queue.hpp"

#include <malloc.h>

#include "core/kept_objects.hpp"
#include "core/py_classes.hpp"
#include "core/scoped.hpp"

namespace vexa {

namespace {

py::object queue_class() {
    return py::module_::import("queue").attr("Queue");
}

// The analyses put from their children and must never wait for the service to take: a full
// queue loses the item, and the loss is counted for the log.
void put(py::object self, py::object item, py::object /*block*/, py::object /*timeout*/) {
    try {
        queue_class().attr("put")(self, item, false);
    } catch (py::error_already_set &e) {
        if (!e.matches(py::module_::import("queue").attr("Full")))
            throw;
        Held held(self.attr("mutex"));
        self.attr("dropped") = py::object(self.attr("dropped")) + py::int_(1);
    }
}

py::object take_dropped(py::object self) {
    Held held(self.attr("mutex"));
    py::object dropped = self.attr("dropped");
    self.attr("dropped") = 0;
    return dropped;
}

// Up to `count` items (all of them when `count` is None) in queue order, without waiting: the
// consumer takes a backlog in one exchange with the manager instead of two per item.
// The records of the previous take are freed once they were sent, but the C allocator keeps the
// pages: freed chunks lie between live ones, so its heaps only shrink from their tops. Without
// handing them back, the manager kept its largest backlog's memory for the rest of its life.
py::list take(py::object self, py::object count) {
    {
        py::gil_scoped_release unlocked;
        ::malloc_trim(0);
    }
    Held held(self.attr("mutex"));
    py::list items;
    auto wanted = [&] {
        return count.is_none() || static_cast<long>(py::len(items)) < count.cast<long>();
    };
    while (wanted() && truthy(self.attr("_qsize")()))
        append(items, self.attr("_get")());
    return items;
}

py::object make_bounded_queue_class() {
    py::object cls = make_class("vexa_core", "BoundedQueue", py::make_tuple(queue_class()),
                                py::dict("dropped"_a = 0));
    def_method(cls, "put", &put, "item"_a, "block"_a = true, "timeout"_a = py::none());
    def_method(cls, "take_dropped", &take_dropped);
    def_method(cls, "take", &take, "count"_a = py::none());
    return cls;
}

} // namespace

py::object service_manager_class() {
    return kept([] {
        py::object cls = make_class(
            "vexa_core", "ServiceManager",
            py::make_tuple(py::module_::import("multiprocessing.managers").attr("SyncManager")),
            py::dict());
        cls.attr("register")("BoundedQueue", make_bounded_queue_class());
        return cls;
    });
}

} // namespace vexa
