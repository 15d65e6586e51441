/*
 * Gives the analysis steps duplicate removal that keeps order, and Python's own string join and
 * split.
 */
#include "analysis/analysis_state.hpp"

namespace vexa {

py::list distinct(py::handle items, bool skip_false) {
    py::list out;
    // Set membership needs hashable items; b, a, b gives b, a.
    py::set seen;
    for (py::handle value : items) {
        if (skip_false && !truthy(value))
            continue;
        if (has_member(seen, value))
            continue;
        seen.add(value);
        out.append(value);
    }
    return out;
}

py::str join(const char *sep, py::handle items) {
    return py::str(sep).attr("join")(items);
}

py::list split(py::handle text, const char *sep) {
    return text.attr("split")(sep);
}

} // namespace vexa
