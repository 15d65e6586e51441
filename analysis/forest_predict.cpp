#include "analysis/forest_predict.hpp"

#include "analysis/forest_kernel.hpp"
#include "analysis/library_objects.hpp"
#include "analysis/model_form.hpp"
#include "core/kept_objects.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vexa {

namespace {

// The library's classes that the kernel stands in for, read when a forest is prepared and for
// rows given by the caller.
struct LibraryClasses {
    py::object forest, tree, fitted_tree, vectoriser, sparse_rows, array;
};

LibraryClasses library_classes() {
    return {loaded_class("sklearn.ensemble._forest", "RandomForestClassifier"),
            loaded_class("sklearn.tree._classes", "DecisionTreeClassifier"),
            loaded_class("sklearn.tree._tree", "Tree"),
            loaded_class("sklearn.feature_extraction.text", "TfidfVectorizer"),
            loaded_class("scipy.sparse._csr", "csr_matrix"),
            loaded_class("numpy", "ndarray")};
}

bool has_attr(py::handle obj, const char *name) {
    return !py::getattr(obj, name, py::none()).is_none();
}

template <class T>
std::optional<Strided<T>> strided(py::handle array, std::int64_t length, BufferList &held) {
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request();
    if (info.ndim != 1 || info.shape[0] != length || !info.item_type_is_equivalent_to<T>())
        return std::nullopt;
    Strided<T> s{static_cast<const char *>(info.ptr), info.strides[0]};
    held.push_back(std::move(info));
    return s;
}

// One tree copied from its fitted arrays. The class probabilities are the stored values as they
// are: the library's tree gives them unchanged.
std::optional<Tree> tree_of(py::handle tree, std::int64_t n_classes, std::int64_t cols,
                            const LibraryClasses &lib) {
    if (!exactly(tree, lib.tree) || index_attr(tree, "n_outputs_") != 1 ||
        index_attr(tree, "n_classes_") != n_classes || index_attr(tree, "n_features_in_") != cols)
        return std::nullopt;
    py::object fitted = py::getattr(tree, "tree_", py::none());
    if (!exactly(fitted, lib.fitted_tree))
        return std::nullopt;
    BufferList held;
    py::buffer_info value = py::buffer(fitted.attr("value")).request();
    const auto d = static_cast<py::ssize_t>(sizeof(double));
    if (value.ndim != 3 || !value.item_type_is_equivalent_to<double>() || value.shape[1] != 1 ||
        value.strides[2] != d || value.strides[1] != d * value.shape[2] ||
        value.strides[0] != d * value.shape[2])
        return std::nullopt;
    FittedTree t;
    t.node_count = value.shape[0];
    t.value = static_cast<const double *>(value.ptr);
    t.value_stride = value.shape[2];
    held.push_back(std::move(value));
    auto left = strided<std::int64_t>(fitted.attr("children_left"), t.node_count, held);
    auto right = strided<std::int64_t>(fitted.attr("children_right"), t.node_count, held);
    auto feature = strided<std::int64_t>(fitted.attr("feature"), t.node_count, held);
    auto threshold = strided<double>(fitted.attr("threshold"), t.node_count, held);
    if (!left || !right || !feature || !threshold)
        return std::nullopt;
    t.left = *left;
    t.right = *right;
    t.feature = *feature;
    t.threshold = *threshold;
    return read_tree(t, n_classes, cols);
}

// The rows as the vectoriser gave them: 32-bit indices (the library refuses others) and values
// in single or double precision (cast by the kernel as the library casts them).
std::optional<SparseRows> sparse_rows(py::handle h, BufferList &held) {
    py::tuple shape = h.attr("shape");
    if (py::len(shape) != 2)
        return std::nullopt;
    SparseRows x;
    auto rows = as_index(shape[0]), cols = as_index(shape[1]);
    if (!rows || !cols)
        return std::nullopt;
    x.rows = *rows;
    x.cols = *cols;
    std::int64_t pointers = 0, indices = 0, values = 0;
    x.indptr = contiguous<std::int32_t>(h.attr("indptr"), pointers, held);
    x.indices = contiguous<std::int32_t>(h.attr("indices"), indices, held);
    py::object data = h.attr("data");
    x.data32 = contiguous<float>(data, values, held);
    if (x.data32 == nullptr)
        x.data64 = contiguous<double>(data, values, held);
    if (x.indptr == nullptr || x.indices == nullptr || (!x.data32 && !x.data64) ||
        pointers != x.rows + 1 || indices != values)
        return std::nullopt;
    x.stored = values;
    return x;
}

// The forest's predictions are summed in its trees' order only when the library runs them one
// after the other; with several jobs the order is whichever thread finishes first.
bool one_job(py::handle rf) {
    py::object effective_n_jobs = loaded_class("joblib", "effective_n_jobs");
    return !effective_n_jobs.is_none() &&
           as_index(effective_n_jobs(py::getattr(rf, "n_jobs", py::none()))) == 1;
}

// Everything the kernel needs of a forest, read once: whether the kernel answers for it, and its
// trees copied. Models never change once loaded; a refit or a changed setting replaces one of the
// objects kept here, which are compared (by identity) before every use, so that a forked child
// reads no more of the forest than these few references.
struct PreparedForest {
    py::object type, estimators, classes, n_jobs, verbose;
    std::int64_t n_classes = 0, cols = 0;
    std::vector<Tree> trees; // empty for a forest left to the library

    bool current(py::handle rf) const {
        return py::type::handle_of(rf).is(type) &&
               py::getattr(rf, "estimators_", py::none()).is(estimators) &&
               py::getattr(rf, "classes_", py::none()).is(classes) &&
               py::getattr(rf, "n_jobs", py::none()).is(n_jobs) &&
               py::getattr(rf, "verbose", py::none()).is(verbose);
    }
};

bool library_forest(py::handle rf, const LibraryClasses &lib) {
    return pinned_library() && exactly(rf, lib.forest);
}

// The trees stay empty unless rf is the library's fitted single-output forest, run in one job
// without progress output, whose trees the kernel can read.
std::unique_ptr<PreparedForest> prepare_forest(py::handle rf) {
    LibraryClasses lib = library_classes();
    auto f = std::make_unique<PreparedForest>();
    f->type = py::reinterpret_borrow<py::object>(py::type::handle_of(rf));
    f->classes = py::getattr(rf, "classes_", py::none());
    f->estimators = py::getattr(rf, "estimators_", py::none());
    f->n_jobs = py::getattr(rf, "n_jobs", py::none());
    f->verbose = py::getattr(rf, "verbose", py::none());
    auto n_classes = index_attr(rf, "n_classes_");
    auto cols = index_attr(rf, "n_features_in_");
    // Fitted with feature names, the library warns on rows without them: left to it.
    if (!library_forest(rf, lib) || truthy(f->verbose) || !one_job(rf) ||
        index_attr(rf, "n_outputs_") != 1 || has_attr(rf, "feature_names_in_") || !n_classes ||
        !cols || !exactly(f->classes, lib.array) || index_attr(f->classes, "ndim") != 1 ||
        static_cast<std::int64_t>(py::len(f->classes)) != *n_classes ||
        !PyList_CheckExact(f->estimators.ptr()) || py::len(f->estimators) == 0)
        return f;
    f->n_classes = *n_classes;
    f->cols = *cols;
    for (py::handle tree : f->estimators) {
        auto t = tree_of(tree, f->n_classes, f->cols, lib);
        if (!t) {
            f->trees.clear();
            return f;
        }
        f->trees.push_back(std::move(*t));
    }
    return f;
}

// Prepared forests by forest, each dropped with its forest.
const py::object &prepared_forests() {
    return kept([] { return py::module_::import("weakref").attr("WeakKeyDictionary")(); });
}

const PreparedForest &forest_in(py::handle entry) {
    return prepared_in<PreparedForest>(entry);
}

// The capsule holding the forest prepared, now unless it already was and is still current; it
// keeps the prepared forest alive while it is used.
py::object prepared(py::handle rf) {
    return prepared_entry<PreparedForest>(prepared_forests(), rf, &prepare_forest);
}

py::object predicted_classes(const PreparedForest &f, const SparseRows &x) {
    if (x.cols != f.cols)
        return py::none();
    std::vector<std::int64_t> chosen = forest_class_indices(f.trees, f.n_classes, x);
    if (chosen.empty())
        return py::none();
    py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(chosen.size()), chosen.data());
    return f.classes.attr("take")(positions, "axis"_a = 0);
}

// The classes for the library's compressed sparse rows.
py::object classes_of_rows(const PreparedForest &f, py::handle h) {
    BufferList held;
    auto x = sparse_rows(h, held);
    return x ? predicted_classes(f, *x) : py::none();
}

// Rows the library's own vectoriser made: the kernel reads no others.
bool library_rows(py::handle vect, py::handle h) {
    LibraryClasses lib = library_classes();
    return exactly(vect, lib.vectoriser) && exactly(h, lib.sparse_rows);
}

py::object native_answer(py::handle rf, py::handle vect, py::handle h) {
    if (!library_rows(vect, h))
        return py::none();
    py::object entry = prepared(rf);
    const PreparedForest &f = forest_in(entry);
    if (f.trees.empty())
        return py::none();
    return classes_of_rows(f, h);
}

} // namespace

py::object native_forest_predict(py::handle rf, py::handle vect, py::handle h) {
    py::object answer = py::none();
    // Whatever in the fitted objects the checks cannot read is left to the library.
    silently([&] { answer = native_answer(rf, vect, h); });
    return answer;
}

py::object native_forest(py::handle rf) {
    if (auto lean = lean_native(rf))
        return *lean;
    py::object entry = py::none();
    silently([&] { entry = prepared(rf); });
    return !entry.is_none() && !forest_in(entry).trees.empty() ? entry : py::none();
}

py::object native_forest_classes(py::handle forest, const SparseRows &x) {
    py::object answer = py::none();
    silently([&] { answer = predicted_classes(forest_in(forest), x); });
    return answer;
}

py::object native_forest_classes(py::handle forest, py::handle vect, py::handle h) {
    py::object answer = py::none();
    silently([&] {
        if (library_rows(vect, h))
            answer = classes_of_rows(forest_in(forest), h);
    });
    return answer;
}

std::string native_forest_form(py::handle rf) {
    std::string form;
    silently([&] {
        py::object entry = native_forest(rf);
        if (entry.is_none())
            return;
        const PreparedForest &f = forest_in(entry);
        FormWriter w;
        w.put(f.n_classes);
        w.put(f.cols);
        w.put_bytes(py::bytes(py::module_::import("pickle").attr("dumps")(f.classes, -1)));
        w.put<std::uint64_t>(f.trees.size());
        for (const Tree &t : f.trees) {
            w.put_array(t.nodes.data(), t.nodes.size());
            w.put_array(t.proba.data(), t.proba.size());
        }
        form = w.take();
    });
    return form;
}

py::object native_forest_from_form(std::string_view form) {
    FormReader r(form.data(), form.size());
    auto f = std::make_unique<PreparedForest>();
    f->n_classes = r.get<std::int64_t>();
    f->cols = r.get<std::int64_t>();
    f->classes = py::module_::import("pickle").attr("loads")(py::bytes(std::string(r.get_bytes())));
    auto count = r.get<std::uint64_t>();
    f->trees.resize(count);
    for (Tree &t : f->trees) {
        r.get_array(t.nodes);
        r.get_array(t.proba);
    }
    return py::capsule(f.release(), [](void *p) { delete static_cast<PreparedForest *>(p); });
}

void prepare_forest_store() {
    (void)prepared_forests();
}

void prepare_forests(py::handle models) {
    LibraryClasses lib = library_classes();
    silently([&] {
        for (py::handle rf : models.attr("values")())
            if (library_forest(rf, lib))
                silently([&] { prepared(rf); });
    });
}

} // namespace vexa
