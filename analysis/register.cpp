#include "core/registry.hpp"

namespace vexa {

void register_analysis(pybind11::module_ &m) {
    register_analysis_blocks(m);
    register_ai_processing(m);
}

} // namespace vexa
