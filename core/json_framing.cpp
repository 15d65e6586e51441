/*
 * Follows a JSON text one byte at a time with a state machine, so the text may arrive in pieces
 * cut anywhere and none of it has to be kept. feed hands each byte to step, which moves state_ and
 * calls begin_value, end_value or end_container where a value starts or ends. The brackets still
 * open are held in open_, so deep nesting costs memory there and not call stack. verdict only
 * reads the state and may be asked between any two pieces. An invalid state is final.
 */
#include "core/json_framing.hpp"

namespace vexa {

namespace {

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The literals of the interpreter's reader, NaN and the infinities included; the first
// character selects the rest that must follow.
std::string_view literal_after(unsigned char first) {
    // An empty result means that no literal starts with this character, which begin_value takes as
    // a refusal.
    switch (first) {
    case 't':
        return "rue";
    case 'f':
        return "alse";
    case 'n':
        return "ull";
    case 'N':
        return "aN";
    case 'I':
        return "nfinity";
    default:
        return {};
    }
}

} // namespace

void JsonFraming::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (state_ == State::invalid)
            return;
        step(static_cast<unsigned char>(c));
    }
}

JsonFraming::Verdict JsonFraming::verdict() const {
    if (state_ == State::invalid)
        return Verdict::invalid;
    // A number has no closing byte, so a top-level "12" already counts as complete although
    // another digit could extend it. "1." and "-" do not, as a digit must still follow.
    bool top_level_done =
        open_.empty() && (state_ == State::after_value || state_ == State::number_zero ||
                          state_ == State::number_int || state_ == State::number_fraction ||
                          state_ == State::number_exp);
    return top_level_done ? Verdict::complete : Verdict::unfinished;
}

void JsonFraming::end_value() {
    state_ = State::after_value;
}

void JsonFraming::end_container(unsigned char closer) {
    char expected = closer == '}' ? '{' : '[';
    // The closer must match the innermost bracket, so "[}" is invalid. Emptiness is tested first
    // because back() needs an element.
    if (open_.empty() || open_.back() != expected) {
        state_ = State::invalid;
        return;
    }
    open_.pop_back();
    end_value();
}

void JsonFraming::begin_value(unsigned char c) {
    if (c == '{') {
        open_.push_back('{');
        state_ = State::key_or_object_end;
    } else if (c == '[') {
        open_.push_back('[');
        state_ = State::value_or_array_end;
    } else if (c == '"') {
        // Remembered until the closing quote, which leads to after_value for a value and to colon
        // for a member name.
        key_string_ = false;
        state_ = State::string;
    } else if (c == '-') {
        state_ = State::number_minus;
    } else if (c == '0') {
        state_ = State::number_zero;
    } else if (is_digit(c)) {
        state_ = State::number_int;
    } else if (!literal_after(c).empty()) {
        // The view points into a string literal, so it stays valid between feeds. After "t" it
        // holds "rue".
        literal_rest_ = literal_after(c);
        state_ = State::literal;
    } else {
        state_ = State::invalid;
    }
}

void JsonFraming::step(unsigned char c) {
    switch (state_) {
    case State::value:
        if (!is_space(c))
            begin_value(c);
        return;
    case State::value_or_array_end:
        if (c == ']')
            end_container(c);
        else if (!is_space(c))
            begin_value(c);
        return;
    case State::key_or_object_end:
    // The two states differ only in the closer: "{}" is whole, but a "}" straight after a comma is
    // invalid.
    case State::key:
        if (c == '"') {
            key_string_ = true;
            state_ = State::string;
        } else if (c == '}' && state_ == State::key_or_object_end) {
            end_container(c);
        } else if (!is_space(c)) {
            state_ = State::invalid;
        }
        return;
    case State::colon:
        if (c == ':')
            state_ = State::value;
        else if (!is_space(c))
            state_ = State::invalid;
        return;
    case State::after_value:
        if (is_space(c))
            return;
        // With nothing open, only white space may follow, and the lines below may rely on
        // open_.back(). A comma in an array demands a value, so "[1,]" is invalid.
        if (open_.empty())
            state_ = State::invalid; // data after the whole text
        else if (c == ',')
            state_ = open_.back() == '{' ? State::key : State::value;
        else if (c == '}' || c == ']')
            end_container(c);
        else
            state_ = State::invalid;
        return;
    case State::string:
        // Bytes from 0x80 up pass as content: UTF-8 is not checked here, and a piece may end
        // inside a character.
        if (c == '"')
            state_ = key_string_ ? State::colon : State::after_value;
        else if (c == '\\')
            state_ = State::string_escape;
        else if (c < 0x20)
            state_ = State::invalid; // control characters must be escaped
        return;
    case State::string_escape:
        if (c == 'u') {
            // The count outlives a feed, so an escape may be split between pieces. Surrogate pairs
            // are not matched up.
            hex_left_ = 4;
            state_ = State::string_unicode;
        } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) !=
                   std::string_view::npos) {
            state_ = State::string;
        } else {
            state_ = State::invalid;
        }
        return;
    case State::string_unicode:
        if (!is_hex(c))
            state_ = State::invalid;
        else if (--hex_left_ == 0)
            state_ = State::string;
        return;
    case State::number_minus:
        if (c == '0')
            state_ = State::number_zero;
        else if (is_digit(c))
            state_ = State::number_int;
        else if (c == 'I') {
            literal_rest_ = literal_after(c);
            state_ = State::literal;
        } else
            state_ = State::invalid;
        return;
    case State::number_int:
        if (is_digit(c))
            return;
        [[fallthrough]];
    // number_zero takes no digit: in "01" the 0 ends as a value and the 1 then makes the text
    // invalid.
    case State::number_zero:
        if (c == '.')
            state_ = State::number_point;
        else if (c == 'e' || c == 'E')
            state_ = State::number_exp_mark;
        else {
            // Only the byte after a number shows that it ended, so that byte is stepped again as
            // after_value. In "[12]" the "]" first ends 12, then closes the array. The second call
            // goes no deeper, as after_value does not call step.
            end_value();
            step(c);
        }
        return;
    case State::number_point:
        state_ = is_digit(c) ? State::number_fraction : State::invalid;
        return;
    case State::number_fraction:
        if (c == 'e' || c == 'E')
            state_ = State::number_exp_mark;
        else if (!is_digit(c)) {
            end_value();
            step(c);
        }
        return;
    case State::number_exp_mark:
        if (c == '+' || c == '-')
            state_ = State::number_exp_sign;
        else
            state_ = is_digit(c) ? State::number_exp : State::invalid;
        return;
    case State::number_exp_sign:
        state_ = is_digit(c) ? State::number_exp : State::invalid;
        return;
    case State::number_exp:
        if (!is_digit(c)) {
            end_value();
            step(c);
        }
        return;
    case State::literal:
        // front() is valid because the state is left as soon as the rest is empty.
        if (c != static_cast<unsigned char>(literal_rest_.front()))
            state_ = State::invalid;
        else {
            literal_rest_.remove_prefix(1);
            if (literal_rest_.empty())
                end_value();
        }
        return;
    case State::invalid:
        return;
    }
}

} // namespace vexa
