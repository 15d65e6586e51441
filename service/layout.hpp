// The installation's file layout: which base directory and machine-identifier file this system
// uses, every path under the base, the machine identifier, and the directories and files that
// must exist before the WAF and the service use them.
#pragma once

#include "service/service_state.hpp"

namespace vexa {

// FreeBSD keeps the installation under another base and its machine identifier elsewhere.
void detect_system(ServiceState &state);

// Paths and lists, the machine identifier, missing directories and empty files, the nginx include
// file. Each failure is logged and followed by the restart procedure; main goes on either way.
void prepare_layout(ServiceState &state);

} // namespace vexa
