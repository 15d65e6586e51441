// The byte form of the zone models that crosses to the analysis image (lean_models.hpp writes and
// reads the lists; the bindings, tfidf_transform and forest_predict, write and read each model's
// native form), and the lean model that the image holds for each zone: its native form and the
// library's object, pickled, unpickled on first use.
#pragma once

#include "core/py_boundary.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vexa {

// The native forms are written and read by the same build: plain values as they lie in memory.
class FormWriter {
  public:
    template <class T> void put(const T &value) {
        static_assert(std::is_trivially_copyable_v<T>);
        out_.append(reinterpret_cast<const char *>(&value), sizeof(T));
    }
    void put_bytes(std::string_view bytes) {
        put<std::uint64_t>(bytes.size());
        out_.append(bytes);
    }
    template <class T> void put_array(const T *data, std::size_t count) {
        static_assert(std::is_trivially_copyable_v<T>);
        put_bytes(std::string_view(reinterpret_cast<const char *>(data), count * sizeof(T)));
    }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

// Reads what FormWriter wrote; raises ValueError past the end (a form cut short).
class FormReader {
  public:
    FormReader(const char *data, std::size_t size) : at_(data), end_(data + size) {}
    template <class T> T get() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        std::memcpy(&value, take(sizeof(T)), sizeof(T));
        return value;
    }
    std::string_view get_bytes() {
        auto size = get<std::uint64_t>();
        return std::string_view(take(size), size);
    }
    // An array written by put_array, into `out` (a vector of T).
    template <class Vector> void get_array(Vector &out) {
        using T = typename Vector::value_type;
        std::string_view bytes = get_bytes();
        if (bytes.size() % sizeof(T) != 0)
            short_form();
        out.resize(bytes.size() / sizeof(T));
        std::memcpy(out.data(), bytes.data(), bytes.size());
    }

  private:
    [[noreturn]] static void short_form();
    const char *take(std::size_t size) {
        if (static_cast<std::size_t>(end_ - at_) < size)
            short_form();
        const char *here = at_;
        at_ += size;
        return here;
    }
    const char *at_, *end_;
};

// A zone model in a process that never held the library's object: its native form, if any, and
// the library's object pickled in the shared form, unpickled on first use.
struct LeanModel {
    py::object native = py::none();
    std::string_view library_form;
    std::shared_ptr<const void> keep; // the mapping library_form lies in
    py::object library = py::none();
};

// The lean model as the object the model lists hold.
py::object lean_model_object(std::unique_ptr<LeanModel> model);

// An object pickled in the form, read back.
py::object unpickled(std::string_view form);

// The native form of a lean model (the capsule that native_forest or native_tfidf prepare from a
// library object), None when it has none; nullopt for an object that is no lean model.
std::optional<py::object> lean_native(py::handle model);

// The library's object behind a lean model, unpickled on first use; any other object itself.
py::object library_model(py::handle model);

} // namespace vexa
