// What the service tests on an HTTP answer of the WAF API or the vendor, and on the value decoded
// from it.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The service's success of an HTTP answer: the decimal text of the status code starts with "20",
// so 200 to 209 pass and 210 to 299 fail like every other code.
bool answered_20x(py::handle answer);

// A value decoded from an answer is accepted when it is not empty, has "status" and its
// "status" equals "success"; the tests run in that order, so an unsuitable value fails as the
// interpreter's `in` or subscription does.
bool status_success(py::handle value);

} // namespace vexa
