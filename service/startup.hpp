// Start-up of the request servers: the management port first, the OpenAPI inspection port once the
// stored schema table is published, the ML analysis port once the model set is complete; then the
// first country-code download.
#pragma once

#include "service/service_state.hpp"

namespace vexa {

void start_servers(ServiceState &state);

// The host list from the WAF API (waits until it has one) and the model set of its patterns.
void load_models(ServiceState &state);

} // namespace vexa
