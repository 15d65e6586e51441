// Embedded payloads replaced one wrapper text after another, each time at every place where it
// stands in the item as the earlier replacements left it, without rescanning the whole item for
// every wrapper: a decoding may rebuild a wrapper text that a later turn must replace, so the
// places are followed as the item changes.
#pragma once

#include "core/py_boundary.hpp"

#include <vector>

namespace vexa {

// The two kinds of wrapper. Every wrapper text of a kind holds its anchor character (":" or "(")
// once, right after a fixed word ("data", "base64_decode") and a run of white space or "+".
enum class PayloadShape { data_uri, decoder_call };

// The item after `item = item.replace(texts[i], decoded[i])` for every i in order, in time near
// linear in the item. None when a text is not of the shape's form or a decoding is longer than
// its text: the caller then replaces turn by turn.
py::object replaced_in_order(py::handle item, const std::vector<py::object> &texts,
                             const std::vector<py::object> &decoded, PayloadShape shape);

// Builds the character classes of the ASCII range and the hash base (called at import).
void prepare_payload_cascade();

} // namespace vexa
