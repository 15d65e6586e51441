// ai_processing: the analysis of one ML request in its own child process. It prepares the
// record, runs the zone models under the memory guard and the white list, then hands over to
// the verdict (verdict.hpp), which answers the WAF and queues the record for DV.
#pragma once

#include <pybind11/pybind11.h>

namespace vexa {

void ai_processing(pybind11::object request, pybind11::object jdata, pybind11::object vhost,
                   pybind11::object request_id, pybind11::object kw_resp_3,
                   pybind11::object kw_resp_4, pybind11::object ml_vhost, pybind11::object rf,
                   pybind11::object vect, pybind11::object analysis_mode,
                   pybind11::object openapi_schemas_data, pybind11::object log,
                   pybind11::object debug);

} // namespace vexa
