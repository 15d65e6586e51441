/*
 * Walks nested Python containers by object identity, for two purposes. TreeGauge recurses and
 * remembers each finished container, so a shared one is walked once yet counted for every path;
 * the cycle-collection pass keeps its own stack and changes nothing until its walk is complete.
 * Both step through dicts with PyDict_Next, so the containers must not change meanwhile.
 */
#include "openapi/compiled_trees.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/py_boundary.hpp"

namespace vexa {

bool TreeGauge::exceeded(py::handle value) {
    Measure m = measure(value, 1);
    return m.depth > max_depth_ || m.containers > max_containers_;
}

TreeGauge::Measure TreeGauge::measure(py::handle value, int level) {
    bool mapping = PyDict_Check(value.ptr());
    if (!mapping && !PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        return {0, 0};
    // Tested before the lookup because a container that holds itself has no stored measure yet:
    // this bound is what ends that recursion.
    if (level > max_depth_)
        return past_limits();
    // The keys are bare addresses with no reference held, so measured values must stay alive and
    // unchanged while the gauge is in use.
    auto known = measured_.find(value.ptr());
    if (known != measured_.end())
        return known->second;
    let_others_run();
    Measure total{0, 1};
    auto add = [&](py::handle item) {
        if (total.depth > max_depth_ || total.containers > max_containers_)
            return;
        Measure m = measure(item, level + 1);
        total.depth = std::max(total.depth, m.depth);
        // Saturating: a limit of "any number" must not overflow.
        long long room = max_containers_ + 1 - total.containers;
        // With a limit of 10 and 8 counted, room is 3: a child of 2 gives 10, still allowed, and a
        // child of 3 or more gives 11, just past.
        total.containers =
            m.containers >= room ? max_containers_ + 1 : total.containers + m.containers;
    };
    if (mapping) {
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(value.ptr(), &pos, &key, &item))
            add(item);
    } else {
        for (py::handle item : value)
            add(item);
    }
    total.depth = std::min(total.depth + 1, max_depth_ + 1);
    return measured_[value.ptr()] = total;
}

void leave_out_of_cycle_collection(py::handle table) {
    enum class Mark { open, done };
    std::unordered_map<PyObject *, Mark> marks;
    std::vector<std::pair<PyObject *, Py_ssize_t>> path; // container, members walked so far
    auto enter = [&](PyObject *value) {
        if (!PyDict_Check(value) && !PyList_Check(value))
            return true;
        auto [mark, fresh] = marks.emplace(value, Mark::open);
        if (!fresh)
            return mark->second == Mark::done; // an open one on the path: a loop
        path.emplace_back(value, 0);
        return true;
    };
    if (!enter(table.ptr()))
        return;
    while (!path.empty()) {
        let_others_run();
        // These refer into path, and enter may reallocate it, so walked is advanced before enter
        // is called.
        auto &[node, walked] = path.back();
        PyObject *next = nullptr;
        if (PyDict_Check(node)) {
            PyObject *key;
            Py_ssize_t pos = walked;
            if (PyDict_Next(node, &pos, &key, &next))
                walked = pos;
            else
                next = nullptr;
        } else if (walked < PyList_GET_SIZE(node)) {
            next = PyList_GET_ITEM(node, walked++);
        }
        if (!next) {
            marks[node] = Mark::done;
            path.pop_back();
        } else if (!enter(next)) {
            return;
        }
    }
    // Reached only when no loop was found; the early return above leaves every container tracked.
    for (auto &[container, mark] : marks)
        if (PyObject_GC_IsTracked(container))
            PyObject_GC_UnTrack(container);
}

} // namespace vexa
