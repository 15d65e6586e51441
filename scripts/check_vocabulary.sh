#!/usr/bin/env bash
# The interpreter's operations have one spelling each, in core/py_boundary.hpp: `in` is has_member
# (pybind11's .contains() calls __contains__ and wants a real bool back), `==` is py_equal (no
# identity shortcut, unlike .equal()), `del m[k]` is remove_member / discard_member, `s[n:]` is
# slice_from. Fails when another spelling turns up outside core/.
set -uo pipefail
cd "$(dirname "$0")/.."
pattern='\.contains\(|\.equal\(|__delitem__|PyObject_DelItem|PyDict_DelItem|PySequence_Contains|PySequence_GetSlice'
found=$(grep -rnE "$pattern" --include='*.cpp' --include='*.hpp' \
    normalisation openapi analysis api_exchange servers service)
case $? in
0) echo "vocabulary: spell these with core's words (has_member, py_equal, remove_member, slice_from):"
   echo "$found"
   exit 1 ;;
1) echo "vocabulary: ok" ;;
*) echo "vocabulary: the check could not read the tree"; exit 2 ;;
esac
