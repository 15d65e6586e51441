/*
 * Runs texts through the TF-IDF kernel for a Python vectoriser, or answers nothing so that the
 * library does the work. A library vectoriser is prepared on demand: its settings are read,
 * table_of accepts only those the kernel reproduces and copies the vocabulary and weights, and the
 * result is kept in a weak-keyed store while the settings remain the same objects. A lean model
 * bypasses that store and brings its own capsule. The byte form carries a prepared table between
 * processes, so its writer and reader must agree field by field. Rows point into the table they
 * were built with, so the capsule travels with them.
 */
#include "analysis/tfidf_transform.hpp"

#include "analysis/library_objects.hpp"
#include "analysis/model_form.hpp"
#include "core/kept_objects.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

// The result borrows the vectors inside rows and copies nothing: this NativeTfidf must outlive it,
// and no text may be added meanwhile. Just one of data32 and data64 is set, which tells the reader
// the precision.
SparseRows NativeTfidf::sparse() const {
    SparseRows x;
    x.rows = rows.rows();
    x.cols = rows.columns();
    x.indptr = rows.indptr().data();
    x.indices = rows.indices().data();
    if (rows.single())
        x.data32 = rows.data32().data();
    else
        x.data64 = rows.data64().data();
    x.stored = static_cast<std::int64_t>(rows.indices().size());
    return x;
}

namespace {

// The settings the transform depends on, of the vectoriser and of its fitted weighting step.
// Models never change once loaded; a refit or a changed setting replaces one of these objects,
// which are compared (by identity) before every use.
struct VectoriserSettings {
    // These are owning references, which is what makes comparison by identity sound: an object
    // held here cannot be freed and have its address taken by a new one.
    py::object input, strip_accents, preprocessor, analyzer, lowercase, ngram_range, binary, dtype,
        vocabulary, weighting;                      // of the vectoriser
    py::object norm, sublinear_tf, idf, n_features; // of its weighting step
};

// Pairs a Python attribute with the member that stores it, so that reading and comparing walk the
// same lists and a setting added to a list takes part in both.
struct SettingField {
    const char *name;
    py::object VectoriserSettings::*value;
};

// In the order they are read and compared.
constexpr std::array vectoriser_fields{
    SettingField{"input", &VectoriserSettings::input},
    SettingField{"strip_accents", &VectoriserSettings::strip_accents},
    SettingField{"preprocessor", &VectoriserSettings::preprocessor},
    SettingField{"analyzer", &VectoriserSettings::analyzer},
    SettingField{"lowercase", &VectoriserSettings::lowercase},
    SettingField{"ngram_range", &VectoriserSettings::ngram_range},
    SettingField{"binary", &VectoriserSettings::binary},
    SettingField{"dtype", &VectoriserSettings::dtype},
    SettingField{"vocabulary_", &VectoriserSettings::vocabulary},
    SettingField{"_tfidf", &VectoriserSettings::weighting}};
constexpr std::array weighting_fields{
    SettingField{"norm", &VectoriserSettings::norm},
    SettingField{"sublinear_tf", &VectoriserSettings::sublinear_tf},
    SettingField{"idf_", &VectoriserSettings::idf},
    SettingField{"n_features_in_", &VectoriserSettings::n_features}};

// The vectoriser's own fields must be read first, because the second loop reads from the weighting
// step that the first one stored. A missing attribute becomes None; without a weighting step all
// of its settings become None too, and table_of then refuses the vectoriser.
VectoriserSettings settings_of(py::handle vect) {
    VectoriserSettings s;
    for (const SettingField &f : vectoriser_fields)
        s.*f.value = py::getattr(vect, f.name, py::none());
    for (const SettingField &f : weighting_fields)
        s.*f.value = py::getattr(s.weighting, f.name, py::none());
    return s;
}

// Whether obj's settings among `fields` still are the very objects in s.
template <std::size_t n>
bool same_settings(py::handle obj, const VectoriserSettings &s,
                   const std::array<SettingField, n> &fields) {
    // A setting replaced by an equal but distinct object counts as changed, for instance a new (1,
    // 3) tuple for ngram_range; the cost is one more preparation, not a wrong result.
    for (const SettingField &f : fields)
        if (!py::getattr(obj, f.name, py::none()).is(s.*f.value))
            return false;
    return true;
}

// What is known of one vectoriser, a refusal included: an entry without a table records that the
// library must do the work, so the checks in table_of need not be repeated for each batch.
struct PreparedVectoriser {
    py::object type, weighting_type;
    VectoriserSettings settings;
    std::optional<TfidfTable> table; // none for a vectoriser left to the library
    bool lowercase = false;

    bool current(py::handle vect) const {
        // The weighting step's settings are read from the step kept here: a new step is a new
        // _tfidf.
        return py::type::handle_of(vect).is(type) &&
               same_settings(vect, settings, vectoriser_fields) &&
               py::type::handle_of(settings.weighting).is(weighting_type) &&
               same_settings(settings.weighting, settings, weighting_fields);
    }
};

// The code points the interpreter splits words at, which are also those its regular expressions
// take for white space: the character n-grams never cross them.
const std::vector<char32_t> &white_space() {
    static const std::vector<char32_t> spaces = [] {
        std::vector<char32_t> found;
        // The scan covers the whole Unicode range, over a million code points, so it runs once per
        // process and the static keeps its result.
        for (Py_UCS4 c = 0; c <= 0x10FFFF; ++c)
            if (Py_UNICODE_ISSPACE(c))
                found.push_back(static_cast<char32_t>(c));
        return found;
    }();
    return spaces;
}

bool exact_text(py::handle value, const char *text) {
    // The exact type is tested first, so a str subclass with its own equality, or None, never
    // reaches the comparison.
    return PyUnicode_CheckExact(value.ptr()) && py_equal(value, text);
}

// The kernel's table for vect, or nullopt when the kernel does not reproduce its transform.
std::optional<TfidfTable> table_of(py::handle vect, PreparedVectoriser &p) {
    py::module_ np = py::module_::import("numpy");
    py::object sklearn_config = loaded_class("sklearn", "get_config");
    if (!pinned_library() ||
        !exactly(vect, loaded_class("sklearn.feature_extraction.text", "TfidfVectorizer")))
        return std::nullopt;
    const VectoriserSettings &s = p.settings;
    // Each test pins a setting to the value the kernel implements, such as char_wb n-grams, plain
    // counts and l2 length; any other value would give different rows. lowercase has to be a real
    // bool because it is later compared with True by identity.
    if (!exactly(s.weighting,
                 loaded_class("sklearn.feature_extraction.text", "TfidfTransformer")) ||
        sklearn_config.is_none() ||
        !exact_text(member(sklearn_config(), "transform_output"), "default") ||
        !exact_text(s.input, "content") || truthy(s.strip_accents) || !s.preprocessor.is_none() ||
        !exact_text(s.analyzer, "char_wb") || !PyBool_Check(s.lowercase.ptr()) ||
        truthy(s.binary) || !exact_text(s.norm, "l2") || truthy(s.sublinear_tf) ||
        !PyDict_CheckExact(s.vocabulary.ptr()) || !PyTuple_CheckExact(s.ngram_range.ptr()) ||
        py::len(s.ngram_range) != 2)
        return std::nullopt;
    // The dtype is compared by identity with numpy's scalar types, so one given as the string
    // "float32" or as a numpy.dtype instance is left to the library.
    bool single = s.dtype.is(np.attr("float32"));
    if (!single && !s.dtype.is(np.attr("float64")))
        return std::nullopt;
    auto min_n = as_index(s.ngram_range[py::int_(0)]);
    auto max_n = as_index(s.ngram_range[py::int_(1)]);
    const auto cols = static_cast<std::int64_t>(py::len(s.vocabulary));
    // The vocabulary, the weighting step and, further down, the weights must agree on the number
    // of columns, since the kernel uses a term's column as an index into the weights. A feature
    // count that is no integer compares unequal and is refused as well.
    if (!min_n || !max_n || cols == 0 || as_index(s.n_features) != cols ||
        !exactly(s.idf, loaded_class("numpy", "ndarray")))
        return std::nullopt;
    BufferList held;
    std::int64_t length = 0;
    std::vector<double> weights;
    // Float weights are widened to double for make(), which narrows them again; widening is exact,
    // so the fitted values come back unchanged.
    if (single) {
        const float *w = contiguous<float>(s.idf, length, held);
        if (w)
            weights.assign(w, w + length);
    } else {
        const double *w = contiguous<double>(s.idf, length, held);
        if (w)
            weights.assign(w, w + length);
    }
    // When the array could not be read as the expected type, weights is still empty, and as cols
    // is at least 1 this test refuses it.
    if (length != cols || static_cast<std::int64_t>(weights.size()) != cols)
        return std::nullopt;
    std::vector<std::pair<std::u32string, std::int64_t>> terms;
    terms.reserve(static_cast<std::size_t>(cols));
    for (auto [term, column] : py::reinterpret_borrow<py::dict>(s.vocabulary)) {
        // Only the types are checked here; make() refuses a column outside the range.
        auto col = as_index(column);
        if (!PyUnicode_CheckExact(term.ptr()) || !col)
            return std::nullopt;
        terms.emplace_back(to_u32(term), *col);
    }
    // Kept beside the table, not in it, because the kernel expects texts that are already
    // lowercased.
    p.lowercase = s.lowercase.is(py::bool_(true));
    return TfidfTable::make(std::move(terms), std::move(weights), single, *min_n, *max_n,
                            white_space());
}

// Prepared vectorisers by vectoriser, each dropped with its vectoriser.
const py::object &prepared_vectorisers() {
    return kept([] { return py::module_::import("weakref").attr("WeakKeyDictionary")(); });
}

const PreparedVectoriser &vectoriser_in(py::handle entry) {
    return prepared_in<PreparedVectoriser>(entry);
}

// The settings must be stored before table_of runs, as it reads them from made. The vectoriser
// itself is not kept: the store holds it weakly, and a reference from its own entry would keep it
// alive for good.
std::unique_ptr<PreparedVectoriser> prepare_vectoriser(py::handle vect) {
    auto made = std::make_unique<PreparedVectoriser>();
    made->type = py::reinterpret_borrow<py::object>(py::type::handle_of(vect));
    made->settings = settings_of(vect);
    made->weighting_type =
        py::reinterpret_borrow<py::object>(py::type::handle_of(made->settings.weighting));
    made->table = table_of(vect, *made);
    return made;
}

// The capsule holding the vectoriser prepared, now unless it already was and is still current.
py::object prepared(py::handle vect) {
    return prepared_entry<PreparedVectoriser>(prepared_vectorisers(), vect, &prepare_vectoriser);
}

std::optional<NativeTfidf> transform(py::handle vect, py::handle texts) {
    if (!PyList_CheckExact(texts.ptr()) || py::len(texts) == 0)
        return std::nullopt;
    // Only exact str objects pass: a subclass could bring its own lower(), which the kernel's
    // result would then depend on.
    for (py::handle text : texts)
        if (!PyUnicode_CheckExact(text.ptr()))
            return std::nullopt;
    // There are three outcomes: nullopt means an ordinary vectoriser, prepared here; None means a
    // lean model without a native form, left to the library; anything else is the capsule to use.
    auto lean = lean_native(vect);
    py::object entry = lean ? *lean : prepared(vect);
    if (entry.is_none())
        return std::nullopt;
    const PreparedVectoriser &p = vectoriser_in(entry);
    if (!p.table)
        return std::nullopt;
    // The entry is held along with the rows because they point into its table; the store may drop
    // or replace that entry while the rows are still in use.
    NativeTfidf out{entry, TfidfRows(*p.table)};
    for (py::handle text : texts) {
        // Lowercased by the interpreter's own str.lower: its special cases (a final sigma, a
        // letter that lowercases to two) are the library's.
        if (p.lowercase)
            out.rows.add(to_u32(checked(PyObject_CallMethod(text.ptr(), "lower", nullptr))));
        else
            out.rows.add(to_u32(text));
    }
    if (!out.rows.fits())
        return std::nullopt;
    return out;
}

// Given no owner for the memory, numpy copies the values, so the array may outlive the vector.
template <class T> py::array_t<T> array_of(const std::vector<T> &values) {
    return py::array_t<T>(static_cast<py::ssize_t>(values.size()), values.data());
}

} // namespace

std::optional<NativeTfidf> native_tfidf(py::handle vect, py::handle texts) {
    std::optional<NativeTfidf> out;
    // Whatever in the fitted objects the checks cannot read is left to the library.
    silently([&] { out = transform(vect, texts); });
    return out;
}

// The form is assigned last, so a vectoriser without a table, or a failure on the way, gives an
// empty string rather than a partial form.
std::string native_tfidf_form(py::handle vect) {
    std::string form;
    silently([&] {
        py::object entry = prepared(vect);
        const PreparedVectoriser &p = vectoriser_in(entry);
        if (!p.table)
            return;
        const TfidfTable &t = *p.table;
        FormWriter w;
        // put() takes its width from the argument's type, so the order and types here must match
        // the get calls in native_tfidf_from_form. White space is not written; the reader uses its
        // own interpreter's list.
        w.put(t.single());
        w.put(p.lowercase);
        w.put(t.min_n());
        w.put(t.max_n());
        w.put_array(t.idf().data(), t.idf().size());
        auto terms = t.terms();
        w.put<std::uint64_t>(terms.size());
        for (const auto &[term, col] : terms) {
            // A term is its column, its length in bytes and its code points: "ab" takes 8 + 8 + 8
            // = 24 bytes.
            w.put(col);
            w.put_array(term.data(), term.size());
        }
        form = w.take();
    });
    return form;
}

// Raises ValueError when the form is cut short, the unique_ptr then freeing what was made. The
// types and settings stay unset, as there is no library object to compare them with; transform
// uses a lean model's capsule without asking whether it is current.
py::object native_tfidf_from_form(std::string_view form) {
    FormReader r(form.data(), form.size());
    auto made = std::make_unique<PreparedVectoriser>();
    auto single = r.get<bool>();
    made->lowercase = r.get<bool>();
    auto min_n = r.get<std::int64_t>();
    auto max_n = r.get<std::int64_t>();
    std::vector<double> idf;
    r.get_array(idf);
    auto count = r.get<std::uint64_t>();
    std::vector<std::pair<std::u32string, std::int64_t>> terms(count);
    for (auto &[term, col] : terms) {
        col = r.get<std::int64_t>();
        r.get_array(term);
    }
    // If make() refuses the values the capsule is still returned, without a table, and transform
    // leaves such a model to the library.
    made->table =
        TfidfTable::make(std::move(terms), std::move(idf), single, min_n, max_n, white_space());
    // From here the capsule owns the object and deletes it when Python drops the last reference.
    return py::capsule(made.release(),
                       [](void *p) { delete static_cast<PreparedVectoriser *>(p); });
}

void prepare_vectoriser_store() {
    (void)prepared_vectorisers();
}

void prepare_vectorisers(py::handle models) {
    silently([&] {
        // The inner guard lets the loop go on after a vectoriser that fails; the outer one covers
        // models that is no mapping, such as None.
        for (py::handle vect : models.attr("values")())
            silently([&] { prepared(vect); });
    });
}

py::object native_tfidf_transform(py::handle vect, py::handle texts) {
    std::optional<NativeTfidf> out = native_tfidf(vect, texts);
    if (!out)
        return py::none();
    const TfidfRows &r = out->rows;
    py::object data =
        r.single() ? py::object(array_of(r.data32())) : py::object(array_of(r.data64()));
    // The order is values, column indices, row positions, shape: one text with entries in columns
    // 2 and 7 of 10 gives indices [2, 7], positions [0, 2] and shape (1, 10).
    return py::make_tuple(data, array_of(r.indices()), array_of(r.indptr()),
                          py::make_tuple(r.rows(), r.columns()));
}

} // namespace vexa
