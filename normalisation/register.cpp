// normalisation's routines, grouped by the header that declares them.
#include "core/py_boundary.hpp"

#include "core/registry.hpp"
#include "normalisation/cell_tree.hpp"
#include "normalisation/embedded_b64.hpp"
#include "normalisation/item_decoding.hpp"
#include "normalisation/json_flatten.hpp"
#include "normalisation/model_input.hpp"
#include "normalisation/multipart.hpp"
#include "normalisation/white_list.hpp"
#include "normalisation/zone_names.hpp"
#include "normalisation/zone_normaliser.hpp"

namespace vexa {

namespace {

// The payload cascade's tree of cells on its own, for the tests: one class byte per character,
// cells and classes checked here so that no call reads outside the tree; -1 for "none before".
void bind_cell_tree(py::module_ &m) {
    // For write and clear, which need an existing cell: x equal to size() is refused too. This
    // helper and the next capture nothing, and the bound methods take them by value, because those
    // methods outlive this function.
    auto cell = [](const CellTree &t, std::size_t x) {
        if (x >= t.size())
            raise_error(PyExc_IndexError, py::str("no such cell"));
        return x;
    };
    // any_cell is let through along with the class numbers below it: the cascade passes it to step
    // from one standing character to the next whatever its classes.
    auto search_class = [](int k) {
        if (k < 0 || k > any_cell)
            raise_error(PyExc_ValueError, py::str("no such class"));
        return k;
    };
    py::class_<CellTree>(m, "_CellTree")
        .def(py::init([](py::handle text, py::bytes classes) {
                 std::u32string chars = to_u32(text);
                 std::string bits = classes;
                 // Lengths are compared in code points, not encoded bytes: a text of "a" and "é"
                 // needs two class bytes, although its UTF-8 form has three. The tree pairs the
                 // two vectors by index, so they must agree.
                 if (bits.size() != chars.size())
                     raise_error(PyExc_ValueError, py::str("one class byte per character"));
                 return CellTree(std::vector<std::uint32_t>(chars.begin(), chars.end()),
                                 std::vector<std::uint8_t>(bits.begin(), bits.end()));
             }),
             "text"_a, "classes"_a)
        .def_property_readonly("any_cell", [](const CellTree &) { return any_cell; })
        .def("total", &CellTree::total)
        .def(
            "write",
            [=](CellTree &t, std::size_t x, std::uint32_t c, std::uint8_t classes) {
                // Nothing is settled here; a test calls settle itself, as the cascade does once it
                // has written and cleared the cells of one replacement and before it asks for
                // ranks again.
                t.write(cell(t, x), c, classes);
            },
            "x"_a, "c"_a, "classes"_a)
        .def(
            "clear", [=](CellTree &t, std::size_t x) { t.clear(cell(t, x)); }, "x"_a)
        .def("settle", &CellTree::settle)
        .def("rank", &CellTree::rank, "x"_a)
        .def("cell_of_rank", &CellTree::cell_of_rank, "r"_a)
        .def("hash", &CellTree::hash, "a"_a, "b"_a)
        .def(
            "next",
            [=](const CellTree &t, std::size_t x, int k, bool want) {
                return t.next(x, search_class(k), want);
            },
            "x"_a, "k"_a, "want"_a)
        .def(
            "previous",
            [=](const CellTree &t, std::size_t x, int k, bool want) {
                // A start beyond the end is pulled back to size() instead of being refused, so a
                // large x searches from the end of the tree.
                std::size_t found = t.previous(std::min(x, t.size()), search_class(k), want);
                // Cells count from 0, so -1 cannot be mistaken for one; the signed type is what
                // lets it through.
                return found == CellTree::npos ? Py_ssize_t(-1) : Py_ssize_t(found);
            },
            "x"_a, "k"_a, "want"_a)
        .def("text", [](const CellTree &t) { return checked(t.text()); });
}

} // namespace

// Binds the routines under their C++ names, then runs the prepare functions. The "_a" names are
// part of the Python interface, since callers may pass arguments by keyword. No exception is
// caught here, so a failing preparation leaves the function as an error.
void register_normalisation(py::module_ &m) {
    // zone_normaliser.hpp
    m.def("req_data_normalization", &req_data_normalization, "z"_a, "data"_a, "boundary"_a, "log"_a,
          "debug"_a);
    // item_decoding.hpp
    m.def("is_base64", &is_base64, "s"_a);
    m.def("zone_b64decode_preprocessing", &zone_b64decode_preprocessing, "item"_a, "log"_a);
    m.def("zone_b64decode", &zone_b64decode, "data_list"_a, "z"_a, "log"_a);
    m.def("urldecode_spec_char_replace", &urldecode_spec_char_replace, "data"_a, "log"_a);
    m.def("data_urldecode", &data_urldecode, "data"_a, "log"_a);
    // json_flatten.hpp
    m.def("get_keys_values", &get_keys_values, "dict_or_list"_a, "keys_list"_a, "values_list"_a);
    // multipart.hpp
    m.def("is_boundary", &is_boundary, "headers"_a, "log"_a);
    // Takes what is_boundary returned, and its result has two types: a list of parts, or the text
    // itself when the boundary is empty. With boundary "X", the body "--X\r\nA\r\n--X--" loses its
    // closing delimiter, is split at "--X" and gives ["A"].
    m.def("get_boundary_data", &get_boundary_data, "data"_a, "boundary"_a);
    // white_list.hpp
    m.def("is_wl_zone", &is_wl_zone, "data"_a, "z"_a);
    // model_input.hpp
    m.def("ai_data_normalization", &ai_data_normalization, "data_list"_a, "z"_a, "log"_a,
          "debug"_a);
    // zone_names.hpp
    m.def("zone_replace", &zone_replace, "z"_a);
    m.def("mz_origin_gen", &mz_origin_gen, "data"_a, "znlst"_a, "request_id"_a, "log"_a);

    // Stages bound for the tests only.
    m.def("_cleanup_chain", &cleanup_chain, "item"_a, "z"_a, "boundary"_a, "log"_a, "debug"_a);
    m.def("_transliterate", &transliterate, "text"_a);
    m.def("_embedded_payloads", &embedded_payloads, "item"_a, "z"_a, "log"_a);
    bind_cell_tree(m);

    // Built now, before any server thread or analysis child exists: children inherit them built.
    prepare_cleanup_chain();
    prepare_embedded_payloads();
    prepare_json_flatten();
    // Goes through the same kept accessor as is_boundary, so later calls there fetch the compiled
    // pattern instead of building it.
    prepare_multipart();
    prepare_white_list();
    prepare_zone_normaliser();
}

} // namespace vexa
