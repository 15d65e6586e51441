// Second half of the analysis: the request's verdict from the zone verdicts and the WAF's own,
// the exported false positives, the DV category, the result line and the DV record.
#pragma once

#include "core/py_boundary.hpp"

#include "analysis/analysis_state.hpp"

namespace vexa {

// Writes the result line (marking the analysis answered) and queues the DV record when the
// request has a category. Errors propagate to the caller's general failure handling.
void conclude(Analysis &a);

} // namespace vexa
