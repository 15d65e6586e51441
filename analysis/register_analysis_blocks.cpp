#include "core/registry.hpp"

namespace vexa {

void register_analysis_blocks(pybind11::module_ &) {}

} // namespace vexa
