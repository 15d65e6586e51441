#include "openapi/schema_bundle.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/failure_text.hpp"
#include "core/kept_objects.hpp"
#include "core/py_boundary.hpp"
#include "core/scoped.hpp"
#include "openapi/data_validation.hpp"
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

// How many mappings and lists a value holds when every path to a shared one counts: each
// container is measured once, and the count stops at the limit.
class TreeGauge {
  public:
    explicit TreeGauge(long long limit) : limit_(limit) {}

    bool exceeded(py::handle value) { return size(value, 0) > limit_; }

  private:
    long long size(py::handle value, int level) {
        bool mapping = PyDict_Check(value.ptr());
        if (!mapping && !PyList_Check(value.ptr()))
            return 0;
        // Deeper than any compiled document is allowed to be: counted as past the limit.
        if (level > max_nesting_depth)
            return limit_ + 1;
        auto known = measured_.find(value.ptr());
        if (known != measured_.end())
            return known->second;
        let_others_run();
        long long total = 1;
        auto add = [&](py::handle item) {
            if (total <= limit_)
                total = std::min(limit_ + 1, total + size(item, level + 1));
        };
        if (mapping) {
            PyObject *key, *item;
            Py_ssize_t pos = 0;
            while (PyDict_Next(value.ptr(), &pos, &key, &item))
                add(item);
        } else {
            for (py::handle item : value)
                add(item);
        }
        return measured_[value.ptr()] = total;
    }

    long long limit_;
    std::unordered_map<PyObject *, long long> measured_;
};

// The mappings and lists of a compiled table are many, live long and never form a loop: once
// known to hold none, they are taken out of the interpreter's cycle collection, whose full passes
// would otherwise walk them all, the interpreter lock held, again and again. A table that does
// hold a loop stays as it is.
void leave_out_of_cycle_collection(py::handle table) {
    enum class Mark { open, done };
    std::unordered_map<PyObject *, Mark> marks;
    std::vector<std::pair<PyObject *, Py_ssize_t>> path; // container, members walked so far
    auto enter = [&](PyObject *value) {
        if (!PyDict_Check(value) && !PyList_Check(value))
            return true;
        auto [mark, fresh] = marks.emplace(value, Mark::open);
        if (!fresh)
            return mark->second == Mark::done; // an open one on the path: a loop
        path.emplace_back(value, 0);
        return true;
    };
    if (!enter(table.ptr()))
        return;
    while (!path.empty()) {
        let_others_run();
        auto &[node, walked] = path.back();
        PyObject *next = nullptr;
        if (PyDict_Check(node)) {
            PyObject *key;
            Py_ssize_t pos = walked;
            if (PyDict_Next(node, &pos, &key, &next))
                walked = pos;
            else
                next = nullptr;
        } else if (walked < PyList_GET_SIZE(node)) {
            next = PyList_GET_ITEM(node, walked++);
        }
        if (!next) {
            marks[node] = Mark::done;
            path.pop_back();
        } else if (!enter(next)) {
            return;
        }
    }
    for (auto &[container, mark] : marks)
        if (PyObject_GC_IsTracked(container))
            PyObject_GC_UnTrack(container);
}

// Why a compiled document is not served, or nothing.
std::optional<py::str> refusal(const py::dict &compiled, py::handle log) {
    if (TreeGauge(max_tree_containers).exceeded(compiled))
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

// What this process last published, and where: a table made of the same compiled schemas,
// published again to the same namespace while its publication still stands, need not be sent
// to the manager process again.
struct LastPublication {
    py::object ns, number;
    py::list names, schemas;
    long long count = 0;
};

LastPublication &last_publication() {
    static Lifelong<LastPublication> last;
    return last.get();
}

bool same_entries(const LastPublication &last, py::handle table) {
    if (!last.ns || !PyDict_Check(table.ptr()) ||
        PyDict_GET_SIZE(table.ptr()) != PyList_GET_SIZE(last.names.ptr()))
        return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0, i = 0;
    while (PyDict_Next(table.ptr(), &pos, &key, &value)) {
        if (PyList_GET_ITEM(last.schemas.ptr(), i) != value ||
            !py_equal(key, PyList_GET_ITEM(last.names.ptr(), i)))
            return false;
        ++i;
    }
    return true;
}

// The table as this process last fetched it from the manager, with the publication it belongs
// to. Only touched with the interpreter lock held; a forked child inherits it.
struct LocalTable {
    py::object number, table;
};

LocalTable &local_table() {
    static Lifelong<LocalTable> local;
    return local.get();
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

void update_openapi_schemas_data(py::object openapi_schemas_data) {
    // acquire() waits with the GIL released by the lock itself.
    Held held(core_attr("openapi_schemas_lock"));
    py::object ns = core_attr("ns");
    ns.attr("openapi_schemas") = py::dict();
    LastPublication &last = last_publication();
    if (last.ns && last.ns.is(ns) && same_entries(last, openapi_schemas_data) &&
        py_equal(ns.attr(publication_member), last.number))
        return;
    ns.attr("openapi_schemas_data") = openapi_schemas_data;
    // Unique to this process and publication: a reader that holds a copy under another number
    // fetches the table again.
    py::object number = format("{}-{}", py::module_::import("os").attr("getpid")(), ++last.count);
    ns.attr(publication_member) = number;
    last.ns = ns;
    last.number = number;
    last.names = py::list();
    last.schemas = py::list();
    if (PyDict_Check(openapi_schemas_data.ptr()))
        for (auto item : py::reinterpret_borrow<py::dict>(openapi_schemas_data)) {
            last.names.append(item.first);
            last.schemas.append(item.second);
        }
    else
        last.ns = py::object();
}

py::object publication_number() {
    return core_attr("ns").attr(publication_member);
}

py::object published_table(py::handle number) {
    LocalTable &local = local_table();
    if (local.table && py_equal(number, local.number))
        return local.table;
    // Fetched after the number was read: it may be newer than the number says, never older, and
    // a newer one is fetched again with the next number.
    py::object table = core_attr("ns").attr("openapi_schemas_data");
    leave_out_of_cycle_collection(table);
    local = LocalTable{py::reinterpret_borrow<py::object>(number), table};
    return table;
}

} // namespace vexa
