#include "core/registry.hpp"

namespace vexa {

void register_ai_processing(pybind11::module_ &) {}

} // namespace vexa
