#include "core/failure_text.hpp"
#include "core/json_framing.hpp"
#include "core/kept_objects.hpp"
#include "core/model_files.hpp"
#include "core/registry.hpp"

namespace vexa {

namespace {

// The framing's verdict on a whole byte string: "complete", "unfinished" or "invalid".
const char *json_framing_verdict(py::bytes data) {
    JsonFraming framing;
    framing.feed(std::string_view(data));
    switch (framing.verdict()) {
    case JsonFraming::Verdict::complete:
        return "complete";
    case JsonFraming::Verdict::unfinished:
        return "unfinished";
    default:
        return "invalid";
    }
}

} // namespace

void register_core(pybind11::module_ &m) {
    register_logging(m);
    register_core_services(m);
    // Internal: the framing is a stage of the receiver; bound only so that it can be tested alone.
    m.def("_json_framing_verdict", &json_framing_verdict, "data"_a);
    // Built now, before any server thread or analysis child exists.
    prepare_failure_text();
    prepare_model_files();
    space_runs();
}

} // namespace vexa
