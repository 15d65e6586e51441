// A text of the interpreter read in place: the code points of a str straight from its own storage
// (one, two or four bytes a character), with no copy. Free of the binding layer, so the native
// kernels can take one; the caller keeps the str alive while a view of it is used.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexa {

// A str whose storage can be read in place. Only the str type itself: a subclass, or anything
// else, takes the interpreter's own road and behaves there as the interpreter makes it.
inline bool is_plain_text(PyObject *obj) {
    return PyUnicode_CheckExact(obj) && PyUnicode_READY(obj) == 0;
}

class TextView {
  public:
    // `text` is a str whose storage is ready (is_plain_text, or PyUnicode_READY succeeded).
    explicit TextView(PyObject *text)
        : text_(text), kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)),
          size_(static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))) {}

    std::size_t size() const { return size_; }
    Py_UCS4 operator[](std::size_t i) const {
        return PyUnicode_READ(kind_, data_, static_cast<Py_ssize_t>(i));
    }

    // The same characters.
    bool operator==(const TextView &other) const {
        return PyUnicode_Compare(text_, other.text_) == 0;
    }

    bool holds(Py_UCS4 c) const {
        return PyUnicode_FindChar(text_, c, 0, static_cast<Py_ssize_t>(size_), 1) >= 0;
    }

    bool is_ascii() const { return PyUnicode_IS_ASCII(text_); }
    // The characters of an ASCII text, one byte each.
    std::string_view ascii() const { return {static_cast<const char *>(data_), size_}; }

    // f(chars, size) with the storage as it is (const uint8_t *, const uint16_t * or
    // const uint32_t *): a kernel written for any character width reads it at full speed.
    template <class F> decltype(auto) visit(F &&f) const {
        switch (kind_) {
        case PyUnicode_1BYTE_KIND:
            return f(static_cast<const std::uint8_t *>(data_), size_);
        case PyUnicode_2BYTE_KIND:
            return f(static_cast<const std::uint16_t *>(data_), size_);
        default:
            return f(static_cast<const std::uint32_t *>(data_), size_);
        }
    }

  private:
    PyObject *text_;
    int kind_;
    const void *data_;
    std::size_t size_;
};

// Fills a str just made by PyUnicode_New, in place, before anyone else sees it.
class TextWriter {
  public:
    explicit TextWriter(PyObject *fresh)
        : kind_(PyUnicode_KIND(fresh)), data_(PyUnicode_DATA(fresh)) {}
    void put(std::size_t at, Py_UCS4 c) {
        PyUnicode_WRITE(kind_, data_, static_cast<Py_ssize_t>(at), c);
    }

  private:
    int kind_;
    void *data_;
};

} // namespace vexa
