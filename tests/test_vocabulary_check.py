"""The vocabulary check of CI: each raw spelling planted in a source fails it, naming the line, and
the words' own home may use them."""
import os
import subprocess

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "check_vocabulary.sh")
FOLDERS = ["core", "normalisation", "openapi", "analysis", "api_exchange", "servers", "service"]

RAW = {
    "member test": 'if (names.contains("a")) {}',
    "equality": 'if (a.equal(b)) {}',
    "member removal": "PyDict_DelItem(d.ptr(), k.ptr());",
    "member or none": "PyObject *v = PyDict_GetItemWithError(d.ptr(), k.ptr());",
    "environment setting": 'py::object v = os.attr("environ").attr("get")("HOME", "");',
    "append": "items.attr(\"append\")(value);",
    "raw list append": "PyList_Append(list.ptr(), v.ptr());",
    "keyword argument": 'f(py::arg("timeout") = 2);',
    "prefix test": 'text.attr("startswith")("a");',
    "pybind11 error": 'throw py::value_error("no");',
    "error from errno": "PyErr_SetFromErrno(PyExc_OSError);",
    "member by text": 'PyObject *ref = PyDict_GetItemString(schema.ptr(), "$ref");',
    "record made with new": "static auto *found = new std::unordered_map<std::string, bool>();",
    "object made with new": "static py::object *local = new py::object();",
    "record made in place": "static Validators *built = [] { return new Validators(); }();",
}


def tree(tmp_path, planted=None, where="openapi/planted.cpp"):
    for folder in FOLDERS:
        os.makedirs(tmp_path / folder)
    (tmp_path / "core" / "py_boundary.cpp").write_text("\n".join(RAW.values()) + "\n")
    (tmp_path / "servers" / "clean.cpp").write_text(
        'f("timeout"_a = 2);\nstatic Lifelong<Records> records;\nstatic const char *text = "[x]";\n'
        'static constexpr const char *name = "new";\npy::handle ref = borrowed_member<"$ref">(schema);\n')
    if planted is not None:
        (tmp_path / where).write_text(f"void f() {{\n    {planted}\n}}\n")
    return subprocess.run(["bash", SCRIPT, str(tmp_path)], capture_output=True, text=True)


def test_clean_tree_passes(tmp_path):
    run = tree(tmp_path)
    assert (run.returncode, run.stdout.strip()) == (0, "vocabulary: ok")


@pytest.mark.parametrize("spelling", RAW.values(), ids=RAW.keys())
def test_raw_spelling_fails(tmp_path, spelling):
    run = tree(tmp_path, spelling)
    assert run.returncode == 1
    assert f"openapi/planted.cpp:2:    {spelling}" in run.stdout


def test_the_check_itself_passes_on_this_tree():
    run = subprocess.run(["bash", SCRIPT], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout
