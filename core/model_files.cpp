/*
 * Rebuilds a trained model from a compressed pickle, testing each global the pickle names before
 * the unpickler may use it. The loader reads the whole file into memory and runs an unpickler
 * subclass over it, which calls back into find_class for every named global. There the name is
 * first translated to its present form, then looked up in two exact tables, and otherwise has to
 * pass a package test before the import and a class test after it. A refusal is raised as an
 * unpickling error, which ends the load; the loader logs it and returns False, as it does for an
 * absent file.
 */
#include "core/model_files.hpp"

#include "core/py_classes.hpp"
#include "core/scoped.hpp"

#include "core/kept_objects.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace vexa {

namespace {

constexpr const char *msg_file_not_found = "Could not load file {}: not found";
constexpr const char *msg_loading_file_failed = "An error occurred while loading file {}: {}";

// A pickle names the callables that unpickling runs. Model files come over the network, so
// only what trained models are made of may be named: the model library's own classes, numpy's
// arrays, dtypes, scalars and random states, scipy's sparse matrices, plain builtin containers
// and the reconstructors these pickle themselves with. Nothing else is imported or called.
using Global = std::pair<std::string_view, std::string_view>;

// Matched by exact module and name and returned without the class test, which would turn down the
// functions among them. The numpy entries appear under both numpy.core and numpy._core because a
// pickle carries the module path of the numpy that wrote it.
constexpr std::array<Global, 13> reconstructors = {{
    {"copyreg", "_reconstructor"},
    {"copyreg", "__newobj__"},
    {"copyreg", "__newobj_ex__"},
    {"_codecs", "encode"},
    {"numpy.core.multiarray", "_reconstruct"},
    {"numpy.core.multiarray", "scalar"},
    {"numpy.core.numeric", "_frombuffer"},
    {"numpy.random._pickle", "__randomstate_ctor"},
    {"numpy.random._pickle", "__bit_generator_ctor"},
    {"numpy.random._pickle", "__generator_ctor"},
    {"numpy._core.multiarray", "_reconstruct"},
    {"numpy._core.multiarray", "scalar"},
    {"numpy._core.numeric", "_frombuffer"},
}};

// Compared after present_name has run, so the entries use today's names: a pickle's
// __builtin__.unicode arrives here as builtins.str.
constexpr std::array<Global, 17> plain_types = {{
    {"builtins", "dict"},
    {"builtins", "list"},
    {"builtins", "tuple"},
    {"builtins", "set"},
    {"builtins", "frozenset"},
    {"builtins", "int"},
    {"builtins", "float"},
    {"builtins", "complex"},
    {"builtins", "str"},
    {"builtins", "bytes"},
    {"builtins", "bytearray"},
    {"builtins", "bool"},
    {"builtins", "slice"},
    {"builtins", "range"},
    {"builtins", "object"},
    {"collections", "OrderedDict"},
    {"collections", "defaultdict"},
}};

// Packages whose classes may be named. Their modules are imported only after this test, and
// never a module that runs a program when imported.
constexpr std::array<std::string_view, 3> class_packages = {"sklearn", "numpy", "scipy.sparse"};

// The dot after the prefix keeps the match on whole components: "numpy.random" is within "numpy",
// "numpyx" is not.
bool within(std::string_view module, std::string_view package) {
    return module == package ||
           (module.size() > package.size() && module.substr(0, package.size()) == package &&
            module[package.size()] == '.');
}

// False when one of these words is a whole component of the dotted path. "sklearn.tests.base" is
// turned down, while "sklearn.setup_utils" passes because "setup" is followed by an underscore.
bool importable(std::string_view module) {
    for (std::string_view part : {"__main__", "tests", "conftest", "setup"}) {
        size_t at = module.find(part);
        while (at != std::string_view::npos) {
            bool starts = at == 0 || module[at - 1] == '.';
            bool ends = at + part.size() == module.size() || module[at + part.size()] == '.';
            if (starts && ends)
                return false;
            // A partial match does not settle it, as a whole component may follow: in
            // "latests.tests" the first hit starts inside a word and the second is the one that
            // counts.
            at = module.find(part, at + 1);
        }
    }
    return true;
}

template <size_t N> bool listed(const std::array<Global, N> &table, const Global &global) {
    for (const auto &entry : table)
        if (entry == global)
            return true;
    return false;
}

bool in_package(std::string_view module) {
    for (auto package : class_packages)
        if (within(module, package))
            return true;
    return false;
}

bool subclass_of(py::handle cls, py::handle base) {
    int result = PyObject_IsSubclass(cls.ptr(), base.ptr());
    // A negative result means a Python error is pending, so it is thrown on and not read as "no".
    if (result < 0)
        throw py::error_already_set();
    return result == 1;
}

std::string defining_module(py::handle cls) {
    return py::str(cls.attr("__module__")).cast<std::string>();
}

// numpy also holds classes that touch files or the network (memmap, DataSource): only the
// array, its dtypes and scalars, and the random states are model material.
bool numpy_model_class(py::handle cls) {
    py::module_ numpy = py::module_::import("numpy");
    py::module_ random = py::module_::import("numpy.random");
    // Identity, not a subclass test: memmap derives from ndarray and would otherwise pass. The
    // bases below do accept subclasses, since float64 and its like derive from generic.
    if (cls.is(numpy.attr("ndarray")))
        return true;
    for (const char *base : {"dtype", "generic"})
        if (subclass_of(cls, numpy.attr(base)))
            return true;
    for (const char *base : {"RandomState", "Generator", "BitGenerator"})
        if (subclass_of(cls, random.attr(base)))
            return true;
    return false;
}

// Judges the object by the module that defines it as well as the one it was named through, so a
// class that an sklearn module merely imports from another package is refused. Functions and
// instances fail at the type check.
bool model_class(py::handle obj, std::string_view module) {
    if (!PyType_Check(obj.ptr()))
        return false;
    std::string owner = defining_module(obj);
    if (within(module, "sklearn"))
        return within(owner, "sklearn");
    if (within(module, "scipy.sparse"))
        return within(owner, "scipy.sparse");
    return within(owner, "numpy") && numpy_model_class(obj);
}

[[noreturn]] void refuse(const std::string &module, const std::string &name) {
    raise_error(py::module_::import("pickle").attr("UnpicklingError"),
                format("global '{}.{}' is forbidden", module, name));
}

// Names written by the interpreter's earlier major version are read under their present names.
Global present_name(py::handle module, py::handle name, std::string &module_out,
                    std::string &name_out) {
    // The names table is tried first because it can change both halves: __builtin__.xrange becomes
    // builtins.range. Otherwise only the module is mapped, as copy_reg to copyreg, and the name is
    // kept.
    py::module_ compat = py::module_::import("_compat_pickle");
    py::tuple key = py::make_tuple(module, name);
    py::dict names = compat.attr("NAME_MAPPING");
    py::dict modules = compat.attr("IMPORT_MAPPING");
    if (has_member(names, key)) {
        py::tuple renamed = names[key];
        module_out = renamed[0].cast<std::string>();
        name_out = renamed[1].cast<std::string>();
    } else {
        module_out = has_member(modules, module) ? modules[module].cast<std::string>()
                                                 : module.cast<std::string>();
        name_out = name.cast<std::string>();
    }
    // The pair only views the two output strings, so the caller must keep them alive and unchanged
    // while it uses the result.
    return {module_out, name_out};
}

// A dotted name is followed attribute by attribute, as for nested classes. Such a path can end at
// an object defined elsewhere, which is why find_class tests what comes back.
py::object resolve(const std::string &module, const std::string &name) {
    py::object obj = py::module_::import("importlib").attr("import_module")(module);
    for (py::handle part : py::str(name).attr("split")("."))
        obj = obj.attr(part);
    return obj;
}

py::object find_class(py::object /*self*/, py::str module, py::str name) {
    std::string module_name, global_name;
    Global global = present_name(module, name, module_name, global_name);
    if (listed(reconstructors, global) || listed(plain_types, global))
        return resolve(module_name, global_name);
    // Must stay ahead of resolve: importing a module already runs its code.
    if (!in_package(module_name) || !importable(module_name))
        refuse(module_name, global_name);
    py::object obj = resolve(module_name, global_name);
    if (!model_class(obj, module_name))
        refuse(module_name, global_name);
    return obj;
}

py::object make_unpickler_class() {
    py::object base = py::module_::import("pickle").attr("Unpickler");
    py::object cls = make_class("vexa_core", "ModelUnpickler", py::make_tuple(base), py::dict());
    def_method(cls, "find_class", &find_class);
    return cls;
}

const py::object &unpickler_class() {
    return kept([] { return make_unpickler_class(); });
}

py::bytes read_gzip(py::handle fname) {
    Released file(py::module_::import("gzip").attr("open")(fname, "rb"));
    return file->attr("read")();
}

} // namespace

py::object load(py::object fname, py::object log) {
    py::module_ warnings = py::module_::import("warnings");
    warnings.attr("filterwarnings")(
        "action"_a = "ignore", "category"_a = py::module_::import("builtins").attr("UserWarning"));
    // Stays False unless unpickling completes, so an absent file and a failed load look alike to
    // the caller and differ only in the log.
    py::object result = py::bool_(false);
    auto failure = guarded([&] {
        if (!truthy(py::module_::import("os").attr("path").attr("exists")(fname))) {
            log_event(log, "error", "os", msg_file_not_found, fname);
            // Leaves the lambda only; with no failure to report, load goes on to return False.
            return;
        }
        py::object stream = py::module_::import("io").attr("BytesIO")(read_gzip(fname));
        // Strings of the earlier major version's pickles stay byte strings.
        py::object unpickler = unpickler_class()(stream, "encoding"_a = "bytes");
        result = unpickler.attr("load")();
    });
    if (failure)
        log_event(log, "error", "os", msg_loading_file_failed, fname, *failure);
    return result;
}

void prepare_model_files() {
    unpickler_class();
}

} // namespace vexa
