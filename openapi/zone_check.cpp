#include "openapi/zone_check.hpp"

#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"
#include "openapi/detection_log.hpp"
#include "openapi/document_faults.hpp"
#include "openapi/secret_zones.hpp"
#include "openapi/validator_classes.hpp"
#include "openapi/verdicts.hpp"

namespace vexa {

// The messages given here (a pre-check's failure, the validator's own) go to the log only. They
// name the zone, the operation and the names of the data: request values (passwords of a login
// body) and whole schemas stay out, and the message is bounded like every quoted text. What fails
// here is the document's (a pattern that does not compile, a property schema that is no mapping):
// one entry per place in it.
void log_directly(const ZoneCheck &c, const char *tmpl, const py::str &error, py::handle name) {
    if (first_meeting(c.rules.document_id, {c.operation, c.z, c.variant, py::str(tmpl), name}))
        c.log.attr("error")(quoted(format(tmpl, c.z, error, names_only(c.d), c.operation)));
}

py::list detected(const ZoneCheck &c, py::object description) {
    log_detection(c.log, c.debug, c.request_id, description);
    return fail_verdict(description);
}

py::object validator_class(const ZoneCheck &c) {
    return validator_class(c.rules);
}

} // namespace vexa
