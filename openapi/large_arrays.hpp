// Long arrays of plain values under an item schema that only names a type: the validator
// descends into every item with a validator of its own, some twenty microseconds an item that
// passes and fifty one that fails, so that a query repeating a name a hundred thousand times held
// a thread for seconds. Such an array is judged here by the type of each item, and the validator
// is given what decides its answer: the array without its item schema when every item passes, or
// only the first failing item, whose error is the one the whole array would have given. An
// object of many members that all pass the one type its schema gives them is judged so too.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

class ArrayShortcut {
  public:
    // `d` and `s` are the values and schema of a zone (a mapping with "properties"); neither is
    // changed. Anything that the item types alone cannot settle leaves both as they are.
    ArrayShortcut(py::handle d, py::handle s);

    const py::object &instance() const { return instance_; }
    const py::object &schema() const { return schema_; }

    // The validation error of a shortened array names its item by the place it had in the whole
    // array.
    void restore_index(py::handle error) const;

  private:
    py::object instance_, schema_;
    // Name of each shortened array to the place of its one item in the whole array.
    py::dict indexes_;
};

} // namespace vexa
