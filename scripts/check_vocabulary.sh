#!/usr/bin/env bash
# The interpreter's operations have one spelling each, in core/py_boundary.hpp: `in` is has_member
# (pybind11's .contains() and a __contains__ call want a real bool back and skip the `in`
# protocol's fallbacks), `==` is py_equal (no identity shortcut, unlike .equal()), `del m[k]` is
# remove_member / discard_member, `s[n:]` is slice_from, a prefix or suffix test is starts_with /
# ends_with; an error is raised by raise_error (an interpreter error type and its value), never by
# pybind11's own error types or a PyErr_Set... call before a throw. Fails when another spelling
# turns up anywhere but in those words' own home.
set -uo pipefail
cd "$(dirname "$0")/.."
pattern='\.contains\(|\.equal\(|__delitem__|PyObject_DelItem|PyDict_DelItem|PySequence_Contains|PySequence_GetSlice'
pattern+='|attr\("__contains__"\)|attr\("startswith"\)|attr\("endswith"\)'
pattern+='|throw py::[a-z_]+_error\(|PyErr_Set[A-Za-z]*\('
found=$(grep -rnE "$pattern" --include='*.cpp' --include='*.hpp' --exclude='py_boundary.[ch]pp' \
    core normalisation openapi analysis api_exchange servers service)
case $? in
0) echo "vocabulary: spell these with core's words (has_member, py_equal, remove_member, slice_from, starts_with, ends_with, raise_error):"
   echo "$found"
   exit 1 ;;
1) echo "vocabulary: ok" ;;
*) echo "vocabulary: the check could not read the tree"; exit 2 ;;
esac
