#include "core/registry.hpp"

namespace vexa {

void register_item_decoding(pybind11::module_ &) {}

} // namespace vexa
