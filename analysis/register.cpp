// analysis's routines, grouped by the header that declares them.
#include "core/py_boundary.hpp"

#include "analysis/ai_processing.hpp"
#include "analysis/forest_predict.hpp"
#include "analysis/lean_models.hpp"
#include "analysis/memory_guard.hpp"
#include "analysis/model_application.hpp"
#include "analysis/model_inventory.hpp"
#include "analysis/native_models.hpp"
#include "analysis/tfidf_transform.hpp"
#include "core/registry.hpp"

namespace vexa {

void register_analysis(py::module_ &m) {
    // memory_guard.hpp
    m.def("get_available_memory", &get_available_memory, "log"_a);
    m.def("check_available_memory", &check_available_memory, "min_mem_available"_a, "request_id"_a,
          "log"_a);
    // model_application.hpp
    m.def("attack_analysis", &attack_analysis, "rf"_a, "vect"_a, "request_id"_a, "vhost"_a, "z"_a,
          "data_list"_a, "log"_a, "debug"_a);
    // native_models.hpp
    m.def("prepare_models", &prepare_models, "rf"_a, "vect"_a);
    m.def("pair_misfit", &pair_misfit, "rf"_a, "vect"_a);
    // forest_predict.hpp
    m.def("prepare_forests", &prepare_forests, "models"_a);
    // tfidf_transform.hpp
    m.def("prepare_vectorisers", &prepare_vectorisers, "models"_a);
    // model_inventory.hpp
    m.def("get_models_dict", &get_models_dict, "models_dir"_a, "log"_a);
    // ai_processing.hpp
    m.def("ai_processing", &ai_processing, "request"_a, "jdata"_a, "vhost"_a, "request_id"_a,
          "kw_resp_3"_a, "kw_resp_4"_a, "ml_vhost"_a, "rf"_a, "vect"_a, "analysis_mode"_a,
          "openapi_schemas_data"_a, "log"_a, "debug"_a);

    // Bound for the tests only.
    m.def("_native_forest_predict", &native_forest_predict, "rf"_a, "vect"_a, "h"_a);
    m.def("_native_tfidf_transform", &native_tfidf_transform, "vect"_a, "texts"_a);
    // The per-host lists of models as a lean helper's children read them, made in this process.
    m.def(
        "_lean_models",
        [](py::object rf, py::object vect) {
            auto form = std::make_shared<const std::string>(lean_models_form(rf, vect));
            return lean_models_from(form->data(), form->size(), form);
        },
        "rf"_a, "vect"_a);

    // Built now, before any server thread or analysis child exists: children inherit it built.
    prepare_forest_store();
    prepare_vectoriser_store();
    prepare_memory_reading();
}

} // namespace vexa
