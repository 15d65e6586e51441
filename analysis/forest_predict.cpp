#include "analysis/forest_predict.hpp"

#include "analysis/forest_kernel.hpp"
#include "core/kept_objects.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vexa {

namespace {

// The version whose prediction the kernel reproduces step by step (input cast, per-tree
// probabilities as stored in the tree, summing order, division, arg-max): the one the models are
// made with and the tests run (pyproject.toml). Under any other version the library answers.
constexpr const char *pinned_library_version = "1.6.1";

// A module only if it is already imported: the models were unpickled, so the library's modules
// are loaded whenever a model can be one of its objects; nothing is imported here.
std::optional<py::object> loaded_module(const char *name) {
    py::object modules = py::module_::import("sys").attr("modules");
    if (!has_member(modules, name))
        return std::nullopt;
    return member(modules, name);
}

// The library's classes that the kernel stands in for, read once per call; an unloaded module
// leaves its class None, which no object is an instance of.
struct LibraryClasses {
    py::object forest, tree, fitted_tree, vectoriser, sparse_rows, array;
};

py::object loaded_class(const char *module, const char *name) {
    auto m = loaded_module(module);
    return m ? py::getattr(*m, name, py::none()) : py::none();
}

LibraryClasses library_classes() {
    return {loaded_class("sklearn.ensemble._forest", "RandomForestClassifier"),
            loaded_class("sklearn.tree._classes", "DecisionTreeClassifier"),
            loaded_class("sklearn.tree._tree", "Tree"),
            loaded_class("sklearn.feature_extraction.text", "TfidfVectorizer"),
            loaded_class("scipy.sparse._csr", "csr_matrix"),
            loaded_class("numpy", "ndarray")};
}

// type(obj) is cls, exactly: a subclass may predict differently.
bool exactly(py::handle obj, const py::object &cls) {
    return !cls.is_none() && py::type::handle_of(obj).is(cls);
}

bool pinned_library() {
    auto sklearn = loaded_module("sklearn");
    return sklearn && py_equal(py::getattr(*sklearn, "__version__", py::none()),
                               pinned_library_version);
}

// operator.index(value): integers of any kind, nothing else.
std::optional<std::int64_t> as_index(py::handle value) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::int_>(index).cast<std::int64_t>();
}

std::optional<std::int64_t> index_attr(py::handle obj, const char *name) {
    return as_index(py::getattr(obj, name, py::none()));
}

bool has_attr(py::handle obj, const char *name) {
    return !py::getattr(obj, name, py::none()).is_none();
}

// The buffers read in place stay requested (and their arrays alive) while they are read.
using Held = std::vector<py::buffer_info>;

template <class T>
std::optional<Strided<T>> strided(py::handle array, std::int64_t length, Held &held) {
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request();
    if (info.ndim != 1 || info.shape[0] != length || !info.item_type_is_equivalent_to<T>())
        return std::nullopt;
    Strided<T> s{static_cast<const char *>(info.ptr), info.strides[0]};
    held.push_back(std::move(info));
    return s;
}

template <class T> const T *contiguous(py::handle array, std::int64_t &length, Held &held) {
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(array).request();
    if (info.ndim != 1 || !info.item_type_is_equivalent_to<T>() ||
        (info.shape[0] > 1 && info.strides[0] != static_cast<py::ssize_t>(sizeof(T))))
        return nullptr;
    length = info.shape[0];
    const T *data = static_cast<const T *>(info.ptr);
    held.push_back(std::move(info));
    return data;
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
    Held held;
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
std::optional<SparseRows> sparse_rows(py::handle h, Held &held) {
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
    auto joblib = loaded_module("joblib");
    return joblib &&
           as_index(joblib->attr("effective_n_jobs")(py::getattr(rf, "n_jobs", py::none()))) == 1;
}

// A forest's trees copied for the kernel; none for a forest left to the library. Models never
// change once loaded; a refit would replace the forest's list of trees and its classes, which are
// compared before every use.
struct PreparedForest {
    py::object estimators, classes;
    std::int64_t n_classes = 0, cols = 0;
    std::vector<Tree> trees;
};

// The trees stay empty unless rf is a fitted single-output forest whose trees the kernel can read.
std::unique_ptr<PreparedForest> prepare(py::handle rf, const LibraryClasses &lib) {
    auto f = std::make_unique<PreparedForest>();
    f->classes = py::getattr(rf, "classes_", py::none());
    f->estimators = py::getattr(rf, "estimators_", py::none());
    auto n_classes = index_attr(rf, "n_classes_");
    auto cols = index_attr(rf, "n_features_in_");
    // Fitted with feature names, the library warns on rows without them: left to it.
    if (index_attr(rf, "n_outputs_") != 1 || has_attr(rf, "feature_names_in_") || !n_classes ||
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

// The forest prepared, now unless it already was. The capsule holding it is returned to keep it
// alive while it is used. A forked analysis child inherits what was prepared before the fork.
std::pair<py::object, const PreparedForest *> prepared(py::handle rf, const LibraryClasses &lib) {
    const py::object &cache = prepared_forests();
    py::object entry = cache.attr("get")(rf);
    if (!entry.is_none()) {
        const auto *f = entry.cast<py::capsule>().get_pointer<PreparedForest>();
        if (py::getattr(rf, "estimators_", py::none()).is(f->estimators) &&
            py::getattr(rf, "classes_", py::none()).is(f->classes))
            return {entry, f};
    }
    std::unique_ptr<PreparedForest> made = prepare(rf, lib);
    const PreparedForest *f = made.get();
    entry = py::capsule(made.release(), [](void *p) { delete static_cast<PreparedForest *>(p); });
    set_member(cache, rf, entry);
    return {entry, f};
}

bool library_forest(py::handle rf, const LibraryClasses &lib) {
    return pinned_library() && exactly(rf, lib.forest);
}

py::object native_answer(py::handle rf, py::handle vect, py::handle h) {
    LibraryClasses lib = library_classes();
    if (!library_forest(rf, lib) || !exactly(vect, lib.vectoriser) ||
        !exactly(h, lib.sparse_rows) || truthy(py::getattr(rf, "verbose", py::none())) ||
        !one_job(rf))
        return py::none();
    auto [entry, prepared_forest] = prepared(rf, lib);
    const PreparedForest &f = *prepared_forest;
    if (f.trees.empty())
        return py::none();
    Held held;
    auto x = sparse_rows(h, held);
    if (!x || x->cols != f.cols)
        return py::none();
    std::vector<std::int64_t> chosen = forest_class_indices(f.trees, f.n_classes, *x);
    if (chosen.empty())
        return py::none();
    py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(chosen.size()), chosen.data());
    return f.classes.attr("take")(positions, "axis"_a = 0);
}

} // namespace

py::object native_forest_predict(py::handle rf, py::handle vect, py::handle h) {
    py::object answer = py::none();
    // Whatever in the fitted objects the checks cannot read is left to the library.
    silently([&] { answer = native_answer(rf, vect, h); });
    return answer;
}

void prepare_forest_store() {
    (void)prepared_forests();
}

void prepare_forests(py::handle models) {
    LibraryClasses lib = library_classes();
    silently([&] {
        for (py::handle rf : models.attr("values")())
            if (library_forest(rf, lib))
                silently([&] { prepared(rf, lib); });
    });
}

py::object forest_predict(py::handle rf, py::handle vect, py::handle h) {
    py::object answer = native_forest_predict(rf, vect, h);
    if (!answer.is_none())
        return answer;
    return rf.attr("predict")(h);
}

} // namespace vexa
