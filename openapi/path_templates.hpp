// Path templates cut and fitted as code points, without the interpreter: a template segment's
// literal texts and variables ("{id}:cancel"), and the values its variables take in a request
// segment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

// A template segment cut into its literal texts and its variables, in order: "{id}:cancel" is
// the variable id and the text ":cancel". Braces around nothing are text.
struct SegmentPiece {
    bool variable;
    std::u32string text;
};

std::vector<SegmentPiece> segment_pieces(const std::u32string &segment);

// The whole segment one variable: "{id}".
bool is_variable_segment(const std::vector<SegmentPiece> &pieces);

// Literal text and variables in one segment: "{id}:cancel", "{name}.json", "v{major}".
bool is_mixed_segment(const std::vector<SegmentPiece> &pieces);

// Variable name and value, in the template's order.
using SegmentValues = std::vector<std::pair<std::u32string, std::u32string>>;

// The values of a mixed segment's variables in a request segment, or nothing when it does not
// fit: the literal texts in place, each variable at least one character. A variable takes the
// text up to the first place where the literal after it fits, and the last literal must end the
// segment; taking the earliest place leaves the most text to the pieces after it, so no other
// cut fits where this one does not, and the cost stays linear in the segment.
std::optional<SegmentValues> fit_segment(const std::vector<SegmentPiece> &pieces,
                                         const std::u32string &r);

} // namespace vexa
