/*
 * Cuts one segment of a path template into literal and variable pieces and fits them to a request
 * segment. segment_pieces builds the list that the two predicates classify and that fit_segment
 * walks from left to right, with pos marking how much of the request segment is used up.
 * fit_segment relies on the cutter never leaving an empty literal or two literals side by side.
 */
#include "openapi/path_templates.hpp"

namespace vexa {

std::vector<SegmentPiece> segment_pieces(const std::u32string &t) {
    std::vector<SegmentPiece> pieces;
    auto add_text = [&](std::u32string text) {
        if (text.empty())
            return;
        // Merging keeps a literal whole: "a{}b" arrives as "a", "{}" and "b" and ends as one
        // piece.
        if (!pieces.empty() && !pieces.back().variable)
            pieces.back().text += text;
        else
            pieces.push_back({false, std::move(text)});
    };
    size_t pos = 0;
    while (pos < t.size()) {
        size_t open = t.find(U'{', pos);
        size_t close = open == std::u32string::npos ? open : t.find(U'}', open + 1);
        if (close == std::u32string::npos) {
            add_text(t.substr(pos));
            break;
        }
        add_text(t.substr(pos, open - pos));
        if (close == open + 1)
            add_text(U"{}");
        else
            pieces.push_back({true, t.substr(open + 1, close - open - 1)});
        pos = close + 1;
    }
    return pieces;
}

bool is_variable_segment(const std::vector<SegmentPiece> &pieces) {
    return pieces.size() == 1 && pieces[0].variable;
}

bool is_mixed_segment(const std::vector<SegmentPiece> &pieces) {
    if (is_variable_segment(pieces))
        return false;
    for (const SegmentPiece &piece : pieces)
        if (piece.variable)
            return true;
    return false;
}

std::optional<SegmentValues> fit_segment(const std::vector<SegmentPiece> &pieces,
                                         const std::u32string &r) {
    SegmentValues values;
    size_t pos = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const SegmentPiece &piece = pieces[i];
        if (!piece.variable) {
            if (r.compare(pos, piece.text.size(), piece.text) != 0)
                return std::nullopt;
            pos += piece.text.size();
            continue;
        }
        if (r.size() < pos + 1)
            return std::nullopt;
        size_t end = r.size();
        // With no literal between two variables, the first takes a single character: "{a}{b}" on
        // "xyz" gives "x" and "yz".
        if (i + 1 < pieces.size() && pieces[i + 1].variable) {
            end = pos + 1;
        } else if (i + 1 < pieces.size()) {
            const std::u32string &next = pieces[i + 1].text;
            // The last literal is matched at the end of the segment: "{id}:cancel" on
            // "a:cancel:cancel" gives id "a:cancel". The size check comes first, so the
            // subtraction cannot wrap.
            if (i + 2 == pieces.size()) {
                if (r.size() < pos + 1 + next.size() ||
                    r.compare(r.size() - next.size(), next.size(), next) != 0)
                    return std::nullopt;
                end = r.size() - next.size();
            } else {
                end = r.find(next, pos + 1);
                if (end == std::u32string::npos)
                    return std::nullopt;
            }
        }
        values.emplace_back(piece.text, r.substr(pos, end - pos));
        pos = end;
    }
    if (pos != r.size())
        return std::nullopt;
    return values;
}

} // namespace vexa
