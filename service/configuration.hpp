// The service's own configuration (vexa.conf: debug flag, server addresses), the request headers,
// and what the service takes from the WAF's configuration (kwaf.conf: API base URL, proxies).
#pragma once

#include "service/service_state.hpp"

namespace vexa {

// vexa.conf and the headers. False when the file is rejected: main then ends.
bool read_service_configuration(ServiceState &state);

// Waits until kwaf.conf exists, then reads the API base URL and the two proxy maps from it.
void read_waf_configuration(ServiceState &state);

} // namespace vexa
