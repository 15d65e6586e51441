// ai_processing: the analysis of one ML request in its own child process. It prepares the
// record, runs the zone models under the memory guard and the white list, then hands over to
// the verdict (verdict.hpp), which answers the WAF and queues the record for DV.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

void ai_processing(py::object request, py::object jdata, py::object vhost, py::object request_id,
                   py::object kw_resp_3, py::object kw_resp_4, py::object ml_vhost, py::object rf,
                   py::object vect, py::object analysis_mode, py::object openapi_schemas_data,
                   py::object log, py::object debug);

} // namespace vexa
