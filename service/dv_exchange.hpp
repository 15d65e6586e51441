// The exchange with DV: the exported false-positive table by hash, and the queued request records
// handed to a sender thread.
#pragma once

#include "core/py_boundary.hpp"
#include "service/service_state.hpp"

namespace vexa {

// One run per pass; skipped whole while the start-up host list is empty. Catches and logs every
// error of its own.
void dv_exchange(ServiceState &state);

} // namespace vexa
