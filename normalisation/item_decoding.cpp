#include "normalisation/item_decoding.hpp"

#include "core/kept_objects.hpp"
#include "core/text_view.hpp"
#include "normalisation/percent_decoding.hpp"

#include <array>
#include <cstdint>

namespace vexa {

namespace {

constexpr const char *msg_rewrite_failed =
    "An error occurred while normalizing data from URL-encoded format: {} ({})";
constexpr const char *msg_decode_failed =
    "An error occurred while decoding data from URL-encoded format: {}";
constexpr const char *msg_store_failed =
    "An error occurred while updating the value to data decoded in Base64 in zone {}: {}";
constexpr const char *msg_item_failed =
    "An error occurred while base64-decoding value in zone {}: {}";

// The expressions whose only use is to fail on a value that is not text, with the interpreter's
// own error; text takes the native road.
constexpr const char *digit_run_pattern = R"(^\d+={,2}$)";
constexpr const char *overlong_pattern = "%c0%a([0-9a-f])";

constexpr std::array<std::u32string_view, 3> padding = {U"", U"=", U"=="};
constexpr size_t min_b64_item_length = 4;

bool is_text(py::handle h) {
    return PyUnicode_Check(h.ptr()) != 0;
}

int b64_value(char32_t c) {
    if (c >= U'A' && c <= U'Z')
        return static_cast<int>(c - U'A');
    if (c >= U'a' && c <= U'z')
        return static_cast<int>(c - U'a') + 26;
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0') + 52;
    if (c == U'+')
        return 62;
    if (c == U'/')
        return 63;
    return -1;
}

// Digits (any script) followed by at most two "=", optionally before one final line feed: such
// runs are canonical Base64 now and then but are never taken for it.
bool is_digit_run(const std::u32string &s) {
    size_t end = s.size();
    if (end > 0 && s[end - 1] == U'\n')
        --end;
    size_t pads = 0;
    while (pads < 2 && pads < end && s[end - 1 - pads] == U'=')
        ++pads;
    size_t digits = end - pads;
    if (digits == 0)
        return false;
    for (size_t i = 0; i < digits; ++i)
        if (!Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(s[i])))
            return false;
    return true;
}

// Exactly what the padded standard encoder produces for some byte string: the round trip
// decode/encode gives the text back precisely then.
bool is_canonical_b64(const std::u32string &s) {
    if (s.size() % 4 != 0)
        return false;
    size_t pads = 0;
    while (pads < s.size() && s[s.size() - 1 - pads] == U'=')
        ++pads;
    if (pads > 2)
        return false;
    for (size_t i = 0; i + pads < s.size(); ++i)
        if (b64_value(s[i]) < 0)
            return false;
    if (pads == 0)
        return true;
    int last = b64_value(s[s.size() - 1 - pads]);
    return (last & (pads == 1 ? 0x03 : 0x0F)) == 0;
}

bool is_base64_text(const std::u32string &s) {
    return !is_digit_run(s) && is_canonical_b64(s);
}

// Only called on canonical text.
std::string b64_decode_canonical(const std::u32string &s) {
    std::string out;
    out.reserve(s.size() / 4 * 3);
    unsigned buffer = 0;
    int bits = 0;
    for (char32_t c : s) {
        if (c == U'=')
            break;
        buffer = (buffer << 6) | static_cast<unsigned>(b64_value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

std::u32string urldecode_text(const std::u32string &s) {
    std::u32string once = percent_decode(rewrite_overlong_escapes(s));
    return percent_decode(rewrite_overlong_escapes(once));
}

// Percent-decoding of a working value: native for text, the interpreter's own for anything else
// (which then fails or converts exactly as the interpreter does).
py::object unquote(py::object value) {
    if (is_text(value))
        return from_u32(percent_decode(to_u32(value)));
    return py::module_::import("urllib.parse").attr("unquote")(value);
}

// Whether some padding of the item can be Base64 once URL-decoded: not when it is too short, nor
// when it has no "%" (URL decoding then leaves every candidate as it is) and holds a character
// outside the alphabet and its padding (which keeps each candidate from being canonical).
template <class Char> bool may_hold_b64(const Char *item, size_t size) {
    if (size < min_b64_item_length)
        return false;
    bool outside = false;
    for (size_t i = 0; i < size; ++i) {
        if (item[i] == U'%')
            return true;
        outside = outside || (item[i] != U'=' && b64_value(item[i]) < 0);
    }
    return !outside;
}

bool may_hold_b64(const TextView &text) {
    return text.visit([](const auto *chars, size_t size) { return may_hold_b64(chars, size); });
}

// The decoded text of a Base64 item, or nullopt when the item is left as it is.
std::optional<std::u32string> decode_b64_item(const std::u32string &item) {
    if (!may_hold_b64(item.data(), item.size()))
        return std::nullopt;
    // A padding "=" cannot complete an escape, so URL-decoding the padded item is URL-decoding the
    // item with the padding after it; and only the padding that makes the length a multiple of
    // four can give canonical text.
    std::u32string decoded = urldecode_text(urldecode_text(item));
    for (auto pad : padding) {
        if ((decoded.size() + pad.size()) % 4 != 0)
            continue;
        std::u32string candidate = decoded + std::u32string(pad);
        if (!is_base64_text(candidate))
            continue;
        auto text = utf8_decode_strict(b64_decode_canonical(candidate));
        if (!text)
            return std::nullopt;
        return urldecode_text(urldecode_text(*text));
    }
    return std::nullopt;
}

} // namespace

bool is_base64(py::handle s) {
    if (!is_text(s)) {
        // The digit test is unguarded: it raises the interpreter's own error for a value that is
        // not text, and that error reaches the caller.
        py::module_::import("re").attr("match")(digit_run_pattern, s);
        return false;
    }
    // Canonical text has a length that is a multiple of four.
    if (is_plain_text(s.ptr()) && TextView(s.ptr()).size() % 4 != 0)
        return false;
    return is_base64_text(to_u32(s));
}

std::optional<py::str> b64_text(py::handle s) {
    auto text = utf8_decode_strict(b64_decode_canonical(to_u32(s)));
    if (!text)
        return std::nullopt;
    return from_u32(*text);
}

py::object zone_b64decode_preprocessing(py::object item, py::object) {
    py::object result = item;
    silently([&] {
        if (!is_text(item))
            return; // building the padded candidates fails: the item stays
        if (is_plain_text(item.ptr()) && !may_hold_b64(TextView(item.ptr())))
            return;
        if (auto decoded = decode_b64_item(to_u32(item)))
            result = from_u32(*decoded);
    });
    return result;
}

py::object zone_b64decode(py::object data_list, py::object z, py::object log) {
    Py_ssize_t index = 0;
    for (py::handle element : data_list) {
        py::object item = py::reinterpret_borrow<py::object>(element);
        auto failure = guarded([&] {
            if (!PyUnicode_CheckExact(item.ptr()))
                return;
            py::object v = zone_b64decode_preprocessing(item, log);
            auto store_failure = guarded([&] { data_list[py::int_(index)] = v; });
            if (store_failure)
                log_event(log, "error", "parsing", msg_store_failed, z, *store_failure);
        });
        if (failure)
            log_event(log, "error", "parsing", msg_item_failed, z, *failure);
        ++index;
    }
    return data_list;
}

py::object zone_b64decode_text(py::object text, py::object z, py::object log) {
    // A plain text cannot fail to be stored, and joining one text gives it back.
    if (PyUnicode_CheckExact(text.ptr()))
        return zone_b64decode_preprocessing(text, log);
    py::list one;
    one.append(text);
    return py::str("").attr("join")(zone_b64decode(one, z, log));
}

py::object urldecode_spec_char_replace(py::object data, py::object log) {
    if (is_text(data))
        return from_u32(rewrite_overlong_escapes(to_u32(data)));
    py::object result = data;
    auto failure = guarded([&] {
        auto re = py::module_::import("re");
        result = re.attr("sub")(overlong_pattern, R"(%2\1)", data, 0, re.attr("IGNORECASE"));
    });
    if (failure) {
        log_event(log, "error", "parsing", msg_rewrite_failed, *failure, data);
        return data;
    }
    return result;
}

py::object data_urldecode(py::object data, py::object log) {
    // Without "%" there is nothing to rewrite or decode.
    if (is_plain_text(data.ptr()) && !TextView(data.ptr()).holds(U'%'))
        return data;
    if (is_text(data))
        return from_u32(urldecode_text(to_u32(data)));
    py::object udata;
    auto failure = guarded([&] {
        udata = urldecode_spec_char_replace(data, log);
        udata = unquote(udata);
        udata = urldecode_spec_char_replace(udata, log);
        udata = unquote(udata);
    });
    if (failure) {
        log_event(log, "error", "parsing", msg_decode_failed, *failure);
        return data;
    }
    return udata;
}

} // namespace vexa
