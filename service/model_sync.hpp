// The virtual-host list of each pass and the synchronisation of the model files with the WAF API.
#pragma once

#include "core/py_boundary.hpp"
#include "service/service_state.hpp"

namespace vexa {

// One run per pass: the host list is compared with the start-up list, the models are exchanged
// while the service has hosts, and the service restarts when either changed.
void vhost_model_sync(ServiceState &state);

} // namespace vexa
