// Exported false positives: flagged values that closely match values DV exported for the
// virtual host are no longer counted as attacks.
#pragma once

#include "core/py_boundary.hpp"

#include "analysis/analysis_state.hpp"

namespace vexa {

// Shrinks a.dv_mz_list (and the flagged zones' texts in a.jdata) by the exported false
// positives and updates a.ml_r and "mz". Guarded as a whole; never raises an ordinary error.
void suppress_exported_false_positives(Analysis &a);

} // namespace vexa
