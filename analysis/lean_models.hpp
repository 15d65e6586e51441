// The zone models as an analysis child needs them, in a form that crosses to a process that
// never held the model library's objects: the native forms of the forest and the vectoriser
// (trees, vocabulary and weights) copied into the kernels' own memory, and the library's object
// itself, pickled, for whatever the kernels do not answer. A child unpickles a library object only
// when it must, from memory shared by every helper and child, so the library stays out of the
// image the children are forked from unless one of them reaches for it.
#pragma once

#include "core/py_boundary.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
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

// The lean form of a server's models: its per-host lists of classifiers and vectorisers (each a
// mapping of zone to model, or anything else, which crosses whole, pickled).
std::string lean_models_form(py::handle rf, py::handle vect);

// The lists back, in the process that reads the form from `data` (which `keep` keeps mapped): each
// zone model a lean model, which model_application reads as it reads the library's.
py::tuple lean_models_from(const char *data, std::size_t size, std::shared_ptr<const void> keep);

// The native form of a lean model (the capsule that native_forest or native_tfidf prepare from a
// library object), None when it has none; nullopt for an object that is no lean model.
std::optional<py::object> lean_native(py::handle model);

// The library's object behind a lean model, unpickled on first use; any other object itself.
py::object library_model(py::handle model);

} // namespace vexa
