// normalisation's routines, grouped by the header that declares them.
#include "core/py_boundary.hpp"

#include "core/registry.hpp"
#include "normalisation/embedded_b64.hpp"
#include "normalisation/item_decoding.hpp"
#include "normalisation/json_flatten.hpp"
#include "normalisation/model_input.hpp"
#include "normalisation/multipart.hpp"
#include "normalisation/white_list.hpp"
#include "normalisation/zone_names.hpp"
#include "normalisation/zone_normaliser.hpp"

namespace vexa {

void register_normalisation(py::module_ &m) {
    // zone_normaliser.hpp
    m.def("req_data_normalization", &req_data_normalization, "z"_a, "data"_a, "boundary"_a, "log"_a,
          "debug"_a);
    // item_decoding.hpp
    m.def("is_base64", &is_base64, "s"_a);
    m.def("zone_b64decode_preprocessing", &zone_b64decode_preprocessing, "item"_a, "log"_a);
    m.def("zone_b64decode", &zone_b64decode, "data_list"_a, "z"_a, "log"_a);
    m.def("urldecode_spec_char_replace", &urldecode_spec_char_replace, "data"_a, "log"_a);
    m.def("data_urldecode", &data_urldecode, "data"_a, "log"_a);
    // json_flatten.hpp
    m.def("get_keys_values", &get_keys_values, "dict_or_list"_a, "keys_list"_a, "values_list"_a);
    // multipart.hpp
    m.def("is_boundary", &is_boundary, "headers"_a, "log"_a);
    m.def("get_boundary_data", &get_boundary_data, "data"_a, "boundary"_a);
    // white_list.hpp
    m.def("is_wl_zone", &is_wl_zone, "data"_a, "z"_a);
    // model_input.hpp
    m.def("ai_data_normalization", &ai_data_normalization, "data_list"_a, "z"_a, "log"_a,
          "debug"_a);
    // zone_names.hpp
    m.def("zone_replace", &zone_replace, "z"_a);
    m.def("mz_origin_gen", &mz_origin_gen, "data"_a, "znlst"_a, "request_id"_a, "log"_a);

    // Stages bound for the tests only.
    m.def("_cleanup_chain", &cleanup_chain, "item"_a, "z"_a, "boundary"_a, "log"_a, "debug"_a);
    m.def("_transliterate", &transliterate, "text"_a);
    m.def("_embedded_payloads", &embedded_payloads, "item"_a, "z"_a, "log"_a);

    // Built now, before any server thread or analysis child exists: children inherit them built.
    prepare_cleanup_chain();
    prepare_embedded_payloads();
    prepare_json_flatten();
    prepare_multipart();
    prepare_white_list();
    prepare_zone_normaliser();
}

} // namespace vexa
