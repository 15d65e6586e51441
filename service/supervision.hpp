// The supervision pass: what main repeats once the servers run. Each step of a pass is a function
// of its own, so that a test can run one pass, or one step, against a prepared state.
#pragma once

#include "core/py_boundary.hpp"
#include "service/service_state.hpp"

namespace vexa {

// One pass, its steps in order; the pause between passes is the loop's.
void supervision_pass(ServiceState &state);

// The steps of a pass that are not exchanges of their own (DV, hosts and models).
void hourly_block(ServiceState &state);
void sync_dynamic_databases(ServiceState &state);
void sync_openapi_items(ServiceState &state);
void republish_schemas(ServiceState &state);
void sync_nginx_items(ServiceState &state);
void probe_event_collector(ServiceState &state);
void remove_old_request_files(ServiceState &state);
void second_collector_probe(ServiceState &state);
void start_event_sender(ServiceState &state);

} // namespace vexa
