#include "openapi/schema_publication.hpp"

#include "core/kept_objects.hpp"
#include "core/py_boundary.hpp"
#include "core/scoped.hpp"
#include "openapi/compiled_trees.hpp"

namespace vexa {

namespace {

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
