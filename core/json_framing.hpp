// Tells, byte by byte, whether what a peer has sent so far is a whole JSON text, the unfinished
// beginning of one, or something that no further bytes can turn into one. The receiver uses it
// to tell a message that ended from one whose transport paused right after an inner "}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vexa {

class JsonFraming {
  public:
    enum class Verdict { complete, unfinished, invalid };

    void feed(std::string_view bytes);
    Verdict verdict() const;

  private:
    enum class State : std::uint8_t {
        value,              // a value must come (white space allowed before it)
        value_or_array_end, // just after "["
        key_or_object_end,  // just after "{"
        key,                // after "," inside an object
        colon,              // after a member name
        after_value,        // a value ended: white space, then "," or the closer, or the end
        string,
        string_escape,
        string_unicode, // inside the four hex digits of \uXXXX
        number_minus,   // "-" seen: a digit or "Infinity" must follow
        number_zero,    // a leading 0: no further integer digit may follow
        number_int,
        number_point, // "." seen: a digit must follow
        number_fraction,
        number_exp_mark, // "e" or "E" seen: a sign or a digit must follow
        number_exp_sign,
        number_exp,
        literal, // inside true, false, null, NaN, Infinity
        invalid,
    };

    void step(unsigned char c);
    void begin_value(unsigned char c);
    void end_value();
    void end_container(unsigned char closer);

    State state_ = State::value;
    std::vector<char> open_;  // "[" and "{" still open, innermost last
    bool key_string_ = false; // the string being read is a member name
    int hex_left_ = 0;
    std::string_view literal_rest_;
};

} // namespace vexa
