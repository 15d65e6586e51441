#!/usr/bin/env bash
# The interpreter's operations have one spelling each, in core/py_boundary.hpp: `in` is has_member
# (pybind11's .contains() and a __contains__ call want a real bool back and skip the `in`
# protocol's fallbacks), `==` is py_equal (no identity shortcut, unlike .equal()), `del m[k]` is
# remove_member / discard_member, `m.get(k)` is member_or_none on a dict and `m.get(k, d)` is
# member_or on any mapping (caught on os.environ only: a session's, a queue's or a ConfigParser's
# get is spelt like a mapping's), `s[n:]` is slice_from, a prefix or suffix test is starts_with /
# ends_with, `list.append(v)` is append; an error is raised by raise_error (an interpreter error
# type and its value) or raise_from_errno, never by pybind11's own error types or a PyErr_Set...
# call before a throw; a keyword argument is written "name"_a; a member looked up by a literal
# name in a hot walk is borrowed_member<"name"> (an interned text, no text built per call). What a
# process keeps for its life (its records, objects built once) is a Lifelong
# (core/kept_objects.hpp), never a static pointer to something made with new or by a lambda
# called in place. Fails when another spelling turns up anywhere but in those words' own home.
#
#   scripts/check_vocabulary.sh [ROOT]      (ROOT: the tree to check, default this checkout)
set -uo pipefail
cd "${1:-$(dirname "$0")/..}"
pattern='\.contains\(|\.equal\(|__delitem__|PyObject_DelItem|PyDict_DelItem|PySequence_Contains|PySequence_GetSlice'
pattern+='|attr\("__contains__"\)|attr\("startswith"\)|attr\("endswith"\)'
pattern+='|PyDict_GetItemWithError|attr\("append"\)|PyList_Append|py::arg\('
pattern+='|attr\("environ"\)\.attr\("get"\)'
pattern+='|throw py::[a-z_]+_error\(|PyErr_Set[A-Za-z]*\(|PyDict_GetItemString'
pattern+='|static [^;=]*\*[[:space:]]*[A-Za-z_][A-Za-z_0-9]*[[:space:]]*=[[:space:]]*(new[[:space:]]|\[)'
found=$(grep -rnE "$pattern" --include='*.cpp' --include='*.hpp' --exclude='py_boundary.[ch]pp' \
    core normalisation openapi analysis api_exchange servers service)
case $? in
0) echo "vocabulary: spell these with core's words (has_member, py_equal, remove_member, member_or_none, member_or, slice_from, starts_with, ends_with, append, raise_error, raise_from_errno, \"name\"_a, borrowed_member, Lifelong):"
   echo "$found"
   exit 1 ;;
1) echo "vocabulary: ok" ;;
*) echo "vocabulary: the check could not read the tree"; exit 2 ;;
esac
