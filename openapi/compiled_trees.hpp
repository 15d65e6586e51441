// A compiled table seen as the tree it is. A compiled document shares the schemas that its
// references reach, so that it stays as small as its document; whatever walks it as a tree (the
// checks against the meta-schema, the resolver's search, the text of an error, pickling it for
// another process) meets every path to a shared schema.
#pragma once

#include <limits>
#include <unordered_map>

#include "core/py_boundary.hpp"

namespace vexa {

// How deep a value nests mappings, lists and tuples, and how many it holds when every path to a
// shared one counts: each container is measured once (a chain of shared schemas would otherwise
// be walked once per path to it), and both measures stop just past their limits.
class TreeGauge {
  public:
    // No bound on the containers, for a gauge of depth alone.
    static constexpr long long any_number = std::numeric_limits<long long>::max() - 1;

    TreeGauge(int max_depth, long long max_containers)
        : max_depth_(max_depth), max_containers_(max_containers) {}

    // Whether `value` nests deeper than max_depth or holds more than max_containers.
    bool exceeded(py::handle value);

  private:
    struct Measure {
        int depth;
        long long containers;
    };
    Measure measure(py::handle value, int level);
    Measure past_limits() const { return {max_depth_ + 1, max_containers_ + 1}; }

    int max_depth_;
    long long max_containers_;
    std::unordered_map<PyObject *, Measure> measured_;
};

// The mappings and lists of a compiled table are many, live long and never form a loop: once
// known to hold none, they are taken out of the interpreter's cycle collection, whose full passes
// would otherwise walk them all, the interpreter lock held, again and again. A value that does
// hold a loop stays as it is.
void leave_out_of_cycle_collection(py::handle table);

} // namespace vexa
