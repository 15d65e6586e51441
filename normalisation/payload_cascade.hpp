// Embedded payloads replaced one wrapper text after another, each time at every place where it
// stands in the item as the earlier replacements left it, without rescanning the whole item for
// every wrapper: a decoding may rebuild a wrapper text that a later turn must replace, so the
// places are followed as the item changes. Built on a rolling hash (rolling_hash.hpp) that
// proposes places and a tree of cells (cell_tree.hpp) that holds the item as it stands.
#pragma once

#include "core/py_boundary.hpp"

#include <vector>

namespace vexa {

// The two kinds of wrapper, each with its fixed word ("data", "base64_decode") and its anchor
// character (":", "(").
enum class PayloadShape { data_uri, decoder_call };

// The item after `item = item.replace(texts[i], decoded[i])` for every i in order, in time near
// linear in the item. It rests on two preconditions:
//   1. every wrapper text holds its anchor character once, right after the fixed word and a run
//      of white space or "+" (a decoder call then ends at its only ")"; a data URI's head runs to
//      its "," and the white space after it, followed by a payload run and any "=");
//   2. no decoding is longer than its wrapper text, so that each character of the item keeps a
//      cell of its own.
// Both are checked: when one fails the result is None, and the caller replaces turn by turn. The
// item, the texts and the decodings are texts, read in place while the call lasts.
py::object replaced_in_order(py::handle item, const std::vector<py::object> &texts,
                             const std::vector<py::object> &decoded, PayloadShape shape);

// Builds the character classes of the ASCII range and draws the hash base (called at import).
void prepare_payload_cascade();

} // namespace vexa
