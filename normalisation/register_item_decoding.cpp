/*
 * Binds the decoding, clean-up, white-list and zone-naming functions to a Python module.
 * Registration runs none of them; the work happens when Python calls a bound name. The py::arg
 * strings are the keywords callers may use, so they must stay in the order of the C++ parameters.
 */
#include "core/registry.hpp"

#include "normalisation/item_decoding.hpp"
#include "normalisation/model_input.hpp"
#include "normalisation/white_list.hpp"
#include "normalisation/zone_names.hpp"

namespace vexa {

void register_item_decoding(pybind11::module_ &m) {
    m.def(
        "is_base64", [](py::object s) { return is_base64(s); }, py::arg("s"));
    m.def("zone_b64decode_preprocessing", &zone_b64decode_preprocessing, py::arg("item"),
          py::arg("log"));
    m.def("zone_b64decode", &zone_b64decode, py::arg("data_list"), py::arg("z"), py::arg("log"));
    m.def("urldecode_spec_char_replace", &urldecode_spec_char_replace, py::arg("data"),
          py::arg("log"));
    m.def("data_urldecode", &data_urldecode, py::arg("data"), py::arg("log"));
    // Internal: the chain is a stage of the zone normaliser; bound only so that it can be tested
    // alone.
    m.def(
        "_cleanup_chain",
        [](py::object item, py::object z, py::object boundary, py::object log, bool debug) {
            // debug is a C++ bool here, so pybind11 converts the argument before the call and
            // raises TypeError if it cannot.
            return cleanup_chain(item, z, boundary, log, debug);
        },
        py::arg("item"), py::arg("z"), py::arg("boundary"), py::arg("log"), py::arg("debug"));
    m.def("_transliterate", &transliterate, py::arg("text"));
    // Length is tested before trimming: 800 spaces exceed the limit of 750 and give False, while
    // 700 spaces strip to nothing and give True.
    m.def("is_wl_zone", &is_wl_zone, py::arg("data"), py::arg("z"));
    m.def("ai_data_normalization", &ai_data_normalization, py::arg("data_list"), py::arg("z"),
          py::arg("log"), py::arg("debug"));
    m.def("zone_replace", &zone_replace, py::arg("z"));
    m.def("mz_origin_gen", &mz_origin_gen, py::arg("data"), py::arg("znlst"), py::arg("request_id"),
          py::arg("log"));
}

} // namespace vexa
