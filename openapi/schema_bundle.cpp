#include "openapi/schema_bundle.hpp"

#include <algorithm>
#include <chrono>

#include "core/failure_text.hpp"
#include "core/kept_objects.hpp"
#include "core/py_boundary.hpp"
#include "core/scoped.hpp"
#include "openapi/compiled_trees.hpp"
#include "openapi/document_preparation.hpp"
#include "openapi/schema_compiler.hpp"

namespace vexa {

namespace {

constexpr const char *msg_bundle_failed =
    "An error occurred while processing OpenAPI schemas ({}): {}";
constexpr const char *msg_record_failed =
    "An error occurred while processing the OpenAPI schema of {} in the bundle: {}";
constexpr const char *msg_document_refused = "The OpenAPI schema of {} is refused: {}";

// A compiled document shares the schemas that references reach, so that it stays as small as
// its document; whatever walks it as a tree (the checks against the meta-schema, the resolver's
// search, the text of an error) meets every path to a shared schema. Large real documents hold
// fewer than 10,000 containers seen as a tree; a document that names the same schemas over and
// over beyond this is refused rather than stalling every pass and every request.
constexpr long long max_tree_containers = 500'000;

// The most one document's checks made once per document may take; past it the document is
// refused and the rest of the bundle is read (scaled like every wait of the service).
constexpr double document_budget_s = 30.0;

// The interpreter's switch interval while a bundle is read.
constexpr double reading_switch_interval_s = 0.0001;

// The interpreter's own readers: lenient Base64 (characters outside the alphabet skipped,
// anything after the closing padding ignored), strict UTF-8, and its JSON reader.
py::object decode_document(py::handle encoded) {
    py::object raw = py::module_::import("base64").attr("b64decode")(encoded);
    py::object text = raw.attr("decode")("utf-8");
    let_others_run();
    return py::module_::import("json").attr("loads")(text);
}

// Why a compiled document is not served, or nothing.
std::optional<py::str> refusal(const py::dict &compiled, py::handle log) {
    if (TreeGauge(max_nesting_depth, max_tree_containers).exceeded(compiled))
        return py::str("its schemas name one another too often to be checked "
                       "(more than {} schemas when every reference is followed)")
            .format(max_tree_containers);
    auto budget = std::chrono::duration<double>(scaled(document_budget_s));
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget);
    bool in_time = true;
    // Before the request handlers and the analysis children that are forked from here meet the
    // document. Any other failure costs only this head start.
    silently([&] { in_time = prepare_document_validation(compiled, log, deadline); });
    if (!in_time)
        return py::str("its checks took longer than {} s").format(budget.count());
    return std::nullopt;
}

// The record's name as a message shows it: its own, or its place in the bundle.
py::object record_label(py::handle record, Py_ssize_t position) {
    py::object label = format("record {}", position);
    silently([&] {
        if (has_member(record, "schema_name"))
            label = quoted(member(record, "schema_name"));
    });
    return label;
}

// What the last read made of each record, by the record's name and text, for one logger: a record
// read again as it was is not compiled, prepared or reported again; its compiled form (with the
// checks prepared for it and their verdicts, kept by its id) goes into the new table as it is. A
// record that could not be read is remembered so (nothing), and is not reported again either.
struct ReadRecords {
    py::object log;
    py::dict outcomes; // (name, text) -> compiled schema, or None
};

// The record's name and text, when both are texts: what tells the record apart from another.
py::object record_key(py::handle record, py::handle encoded) {
    py::object name = member_or_none(record, "schema_name");
    if (!PyUnicode_Check(name.ptr()) || !PyUnicode_Check(encoded.ptr()))
        return py::none();
    return py::make_tuple(name, encoded);
}

// A record that cannot be read costs its own name only: the records after it are read.
void read_record(py::handle record, Py_ssize_t position, py::dict &table, py::handle log,
                 const ReadRecords &last, ReadRecords &now) {
    py::object key = py::none();
    auto failure = guarded([&] {
        if (!(has_member(record, "schema") && truthy(member(record, "schema"))))
            return;
        py::object encoded = member(record, "schema");
        key = record_key(record, encoded);
        if (!key.is_none() && last.log.is(log) && has_member(last.outcomes, key)) {
            py::object known = member(last.outcomes, key);
            set_member(now.outcomes, key, known);
            if (!known.is_none())
                set_member(table, member(key, py::int_(0)), known);
            return;
        }
        py::object document = decode_document(encoded);
        py::dict compiled =
            openapi_schema_processing(document, py::reinterpret_borrow<py::object>(log));
        // The name is read only once its document is compiled.
        py::object name = member(record, "schema_name");
        if (auto why = refusal(compiled, log)) {
            log_event(log, "error", "openapi", msg_document_refused, quoted(name), *why);
            compiled = py::dict();
        }
        leave_out_of_cycle_collection(compiled);
        set_member(table, name, compiled);
        if (!key.is_none())
            set_member(now.outcomes, key, compiled);
    });
    if (!failure)
        return;
    log_event(log, "error", "openapi", msg_record_failed, record_label(record, position),
              quoted(*failure));
    if (!key.is_none())
        silently([&] { set_member(now.outcomes, key, py::none()); });
}

void read_records(py::handle data, py::dict &table, py::handle log, const ReadRecords &last,
                  ReadRecords &now) {
    py::object bundle = py::module_::import("json").attr("loads")(data);
    py::object records = member(bundle, "schemas");
    Py_ssize_t position = 0;
    for (py::handle record : records)
        read_record(record, position++, table, log, last, now);
}

// The last bundle read, and for which logger: the same text read again for the same logger
// gives the same table (its compiled schemas are the same objects) without compiling anything
// or logging its faults a second time; another text reads only the records that changed. Only
// touched with the interpreter lock held.
struct LastBundle {
    py::object text, log;
    py::dict table;
    ReadRecords records;
};

LastBundle &last_bundle() {
    static Lifelong<LastBundle> last;
    return last.get();
}

bool same_bundle(py::handle data, py::handle log) {
    const LastBundle &last = last_bundle();
    if (!last.text || !PyUnicode_Check(data.ptr()) || !last.log.is(log))
        return false;
    return data.ptr() == last.text.ptr() || PyUnicode_Compare(data.ptr(), last.text.ptr()) == 0;
}

} // namespace

py::dict openapi_schemas_processing(py::object data, py::object log) {
    if (same_bundle(data, log))
        return checked(PyDict_Copy(last_bundle().table.ptr()));
    py::dict table;
    // The read is long work of the interpreter's own: while it runs, the request threads of the
    // process get the lock back after a fraction of the usual interval, as they need it many
    // times for each request they serve.
    py::module_ sys = py::module_::import("sys");
    py::object interval = sys.attr("getswitchinterval")();
    sys.attr("setswitchinterval")(std::min(reading_switch_interval_s, interval.cast<double>()));
    AtExit restore([&] { sys.attr("setswitchinterval")(interval); });
    // Nor does a full pass of the cycle collection stop the process in the middle of the read:
    // the documents read are plain JSON, freed as soon as they are compiled, and the table is
    // left out of the collection before it is turned on again.
    py::module_ gc = py::module_::import("gc");
    bool collecting = truthy(gc.attr("isenabled")());
    gc.attr("disable")();
    AtExit collect_again([&] {
        if (collecting)
            gc.attr("enable")();
    });
    ReadRecords records{log, py::dict()};
    auto failure = guarded([&] { read_records(data, table, log, last_bundle().records, records); });
    if (failure)
        log_event(log, "error", "openapi", msg_bundle_failed, quoted(data), quoted(*failure));
    if (PyUnicode_Check(data.ptr()))
        last_bundle() = LastBundle{data, log, checked(PyDict_Copy(table.ptr())), records};
    return table;
}

} // namespace vexa
