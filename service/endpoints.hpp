// The WAF API endpoint table: every URL of the vendor's API that the service calls, formed once
// from the base URL of kwaf.conf.
#pragma once

#include "service/service_state.hpp"

namespace vexa {

// Logs the base URL and the proxies and forms the endpoint URLs. Without a base URL it orders the
// restart and gives false: main then ends.
bool form_endpoints(ServiceState &state);

} // namespace vexa
