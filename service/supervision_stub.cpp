// Stand-in until the supervision loop lands: main's start-up ends here.
#include "service/service_state.hpp"

namespace vexa {

void supervision_loop(ServiceState &) {}

} // namespace vexa
