/*
 * Writes two lists of zone models, classifiers first and vectorisers second, into one byte form
 * and builds them back as lean models. The writer and the reader mirror each other field by field,
 * so a change to the order, tags or counts on one side needs the same change on the other. Reading
 * unpickles zone keys and whole entries at once, but leaves each zone model's library object
 * pickled.
 */
#include "analysis/lean_models.hpp"

#include "analysis/forest_predict.hpp"
#include "analysis/tfidf_transform.hpp"

#include <algorithm>
#include <vector>

namespace vexa {

namespace {

// How a host's entry of the lists crosses.
enum class Entry : std::uint8_t { whole, zones, same_as };

// Protocol -1 is the highest one this interpreter knows, so the reading interpreter must know it
// too.
py::bytes pickled(py::handle obj) {
    return py::module_::import("pickle").attr("dumps")(obj, -1);
}

// Each host's entry: a mapping of zone to model crosses model by model (the native form and the
// library's object); anything else crosses whole. A host whose entry is the object of an earlier
// host refers to it (the lists often repeat one mapping).
void put_models(FormWriter &w, py::handle hosts, std::string (*native_form)(py::handle)) {
    std::vector<py::handle> seen;
    py::list entries = py::module_::import("builtins").attr("list")(hosts);
    w.put<std::uint64_t>(entries.size());
    for (py::handle entry : entries) {
        // The search goes by identity, not equality: for the list A, B, A the third entry is
        // written as same_as with position 0.
        auto earlier =
            std::find_if(seen.begin(), seen.end(), [&](py::handle h) { return h.is(entry); });
        // Position and flag are taken before push_back, which may reallocate `seen` and invalidate
        // `earlier`.
        auto position = static_cast<std::uint64_t>(earlier - seen.begin());
        bool repeated = earlier != seen.end();
        // Repeats are recorded too, so that an index in `seen` stays the index in the host list.
        seen.push_back(entry);
        if (repeated) {
            w.put(Entry::same_as);
            w.put<std::uint64_t>(position);
            continue;
        }
        if (!PyDict_CheckExact(entry.ptr())) {
            w.put(Entry::whole);
            w.put_bytes(pickled(entry));
            continue;
        }
        w.put(Entry::zones);
        w.put<std::uint64_t>(py::len(entry));
        for (auto [zone, model] : py::reinterpret_borrow<py::dict>(entry)) {
            w.put_bytes(pickled(zone));
            w.put_bytes(native_form(model));
            w.put_bytes(pickled(model));
        }
    }
}

py::list get_models(FormReader &r, const std::shared_ptr<const void> &keep,
                    py::object (*from_form)(std::string_view)) {
    py::list hosts;
    auto count = r.get<std::uint64_t>();
    for (std::uint64_t i = 0; i < count; ++i) {
        auto kind = r.get<Entry>();
        if (kind == Entry::same_as) {
            auto earlier = r.get<std::uint64_t>();
            // While entry i is read only hosts 0 to i-1 exist, so a reference to i or beyond has
            // nothing to point at.
            if (earlier >= i)
                raise_error(PyExc_ValueError, py::str("a lean model form out of order"));
            // Appends the same dict object, which restores the sharing the writer found.
            hosts.append(hosts[earlier]);
            continue;
        }
        if (kind == Entry::whole) {
            hosts.append(unpickled(r.get_bytes()));
            continue;
        }
        py::dict zones;
        auto models = r.get<std::uint64_t>();
        for (std::uint64_t k = 0; k < models; ++k) {
            py::object zone = unpickled(r.get_bytes());
            auto model = std::make_unique<LeanModel>();
            std::string_view native = r.get_bytes();
            if (!native.empty())
                model->native = from_form(native);
            model->library_form = r.get_bytes();
            // Each model holds its own share of `keep`, so the memory behind the form outlives the
            // call that read it.
            model->keep = keep;
            set_member(zones, zone, lean_model_object(std::move(model)));
        }
        hosts.append(zones);
    }
    return hosts;
}

} // namespace

std::string lean_models_form(py::handle rf, py::handle vect) {
    FormWriter w;
    put_models(w, rf, &native_forest_form);
    put_models(w, vect, &native_tfidf_form);
    return w.take();
}

py::tuple lean_models_from(const char *data, std::size_t size, std::shared_ptr<const void> keep) {
    FormReader r(data, size);
    py::list rf = get_models(r, keep, &native_forest_from_form);
    py::list vect = get_models(r, keep, &native_tfidf_from_form);
    return py::make_tuple(rf, vect);
}

} // namespace vexa
