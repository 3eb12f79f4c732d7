// Class registry snapshot, cached standard-library objects and
// small helpers shared by the writer and the reader.
#include "xmlfmt.h"
#include "vk/pyutil.h"
#include "vk/module.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>

namespace vkxml {

namespace {

// Turns the Python list KVQCLASSES into a registry snapshot that maps types and type names to what
// the reader and writer need. A call to registry() fetches the list from the module dictionary and
// hands back the cached snapshot while the list is unchanged; otherwise it builds a new one and
// replaces the cache, which relies on the GIL. Limits come from the same dictionary and are read
// anew on each call. The remaining helpers derive type names, recognise row objects and find or
// strip control characters in UTF-8 text.
struct Cache {
    vk::ListWatch list;  // KVQCLASSES as the registry was made of it
    std::shared_ptr<const Registry> reg;
};
// Touched only with the GIL held.
// per-process: the class registry of KVQCLASSES, made again when that list changes
Cache* g_cache = new Cache();

using Container = Registry::Container;
using Value = Registry::Value;

// Type names of the containers and plain values the reader makes.
constexpr std::pair<std::string_view, Container> kContainers[] = {
    {"list", Container::List},
    {"bookmark", Container::List},
    {"set", Container::Set},
    {"frozenset", Container::FrozenSet},
    {"tuple", Container::Tuple},
    {"dict", Container::Dict},
    {"OrderedDict", Container::OrderedDict},
    {"collections.OrderedDict", Container::OrderedDict},
};
constexpr std::pair<std::string_view, Value> kValues[] = {
    {"str", Value::Str},           {"unicode", Value::Str},
    {"int", Value::Int},           {"long", Value::Int},
    {"datetime", Value::Datetime}, {"datetime.datetime", Value::Datetime},
    {"bool", Value::Bool},         {"float", Value::Float},
    {"Decimal", Value::Decimal},   {"decimal.Decimal", Value::Decimal},
    {"base64", Value::Base64},
};

// The order is tied to slots in build_registry: entry i here fills slot i there, so both lists
// must change together.
const char* const kSpecial[] = {
    "VelkornRights", "VelkornFieldRight", "VelkornStatefield", "kvqReq",
    "VelkornTask",   "VelkornDocument",   "VelkornGridConfig", "VelkornSearch"};

// Types in the list become class entries, strings become accepted type names, and other members
// are skipped. Strings are resolved only after the whole list is read, so a name may stand before
// its class.
std::shared_ptr<const Registry> build_registry(PyObject* list) {
    auto reg = std::make_shared<Registry>();
    std::vector<std::string> names;
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* it = PyList_GET_ITEM(list, i);
        if (PyType_Check(it)) {
            Registry::Entry e;
            e.type = reinterpret_cast<PyTypeObject*>(it);
            // This owned reference keeps the type alive for as long as the snapshot, which the
            // bare pointers to it rely on.
            e.cls = py::reinterpret_borrow<py::object>(it);
            py::object nm = e.cls.attr("__name__");
            e.name = py::str(nm);
            e.name_utf8 = e.name.cast<std::string>();
            reg->classes.push_back(std::move(e));
        } else if (PyUnicode_Check(it)) {
            Py_ssize_t len = 0;
            const char* s = PyUnicode_AsUTF8AndSize(it, &len);
            if (!s) throw py::error_already_set();
            names.emplace_back(s, len);
        }
    }
    for (std::size_t i = 0; i < reg->classes.size(); ++i)
        reg->by_type.emplace(reg->classes[i].type, i);
    // The first class of a name wins. The returned pointer aims into reg->classes, so that vector
    // must not grow from here on.
    auto find_named = [&](std::string_view nm) -> const Registry::Entry* {
        for (const auto& e : reg->classes)
            if (e.name_utf8 == nm) return &e;
        return nullptr;
    };
    // The keys are views into the constant tables and into names, which is complete by now and
    // must outlive this map.
    std::unordered_map<std::string_view, Registry::TypeName> kinds;
    for (const auto& [nm, c] : kContainers) kinds[nm].container = c;
    for (const auto& [nm, v] : kValues) kinds[nm].value = v;
    for (const auto& nm : names) {
        // "fav" stays the key but resolves to the class VelkornSearch. A name without a class in
        // the list adds nothing.
        const Registry::Entry* e = find_named(nm == "fav" ? std::string_view("VelkornSearch") : nm);
        if (e && !kinds[nm].cls) kinds[nm].cls = e->cls.ptr();  // the first entry of a name counts
    }
    for (const auto& [nm, k] : kinds) reg->type_names.insert(nm, k);
    PyTypeObject** slots[] = {&reg->rights, &reg->fieldright, &reg->statefield, &reg->request,
                              &reg->task,   &reg->document,   &reg->gridconfig, &reg->search};
    // A special class absent from the list leaves its slot as Registry initialised it.
    for (size_t i = 0; i < std::size(kSpecial); ++i)
        if (const auto* e = find_named(kSpecial[i])) *slots[i] = e->type;
    if (const auto* e = find_named("kvqReq")) reg->request_cls = e->cls;
    return reg;
}
}  // namespace

namespace {
// Two draws fill the upper and lower 32 bits.
uint64_t make_seed() {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
}
}  // namespace
const uint64_t g_name_seed = make_seed();

// The match is exact and case-sensitive: "decimal.Decimal" gives Decimal, "decimal" gives None.
Value value_kind(std::string_view typ) {
    for (const auto& [nm, v] : kValues)
        if (nm == typ) return v;
    return Value::None;
}

// Callers share ownership, so a document in progress keeps its snapshot even when a later call
// replaces the cached one.
std::shared_ptr<const Registry> registry() {
    py::object lst = module_attr(VK_NAME("KVQCLASSES"));
    if (!PyList_Check(lst.ptr())) vk::raise_with(PyExc_TypeError, "KVQCLASSES must be a list");
    PyObject* l = lst.ptr();
    Cache& c = *g_cache;
    // Asked for every document.
    if (c.reg && c.list.same(l)) return c.reg;
    // Building comes before touching the cache: if it throws, the old list and registry still
    // belong together.
    auto reg = build_registry(l);
    c.list.take(l);
    c.reg = reg;
    return reg;
}

namespace {
// Returns a borrowed reference, or null without a Python error when the name is missing; a failed
// lookup throws.
PyObject* module_entry(py::handle name) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module()), name.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}
}  // namespace

py::object module_attr(py::handle name) {
    PyObject* v = module_entry(name);
    if (!v)
        vk::raise_with(PyExc_AttributeError,
                       std::string("velkorn_xml has no attribute ") + vk::utf8(name));
    return py::reinterpret_borrow<py::object>(v);
}

int max_depth() {
    if (PyObject* v = module_entry(VK_NAME("XML_MAX_DEPTH"))) {
        long x = PyLong_AsLong(v);
        // -1 is also a legal value, so only a pending error marks failure. A setting of -1 is then
        // clamped to 1, and 9000 to 5000.
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        // The reader and the walkers recurse once per level: keep well
        // inside the smallest thread stack the server uses.
        return static_cast<int>(std::clamp(x, 1L, 5000L));
    }
    return 256;
}

Limits limits() {
    // The default size limit is 256 << 20 = 268435456; XML_MAX_SIZE replaces it unclamped.
    Limits l{max_depth(), Py_ssize_t(256) << 20, true};
    if (PyObject* v = module_entry(VK_NAME("XML_MAX_SIZE"))) {
        Py_ssize_t x = PyLong_AsSsize_t(v);
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        l.max_size = x;
    }
    if (PyObject* v = module_entry(VK_NAME("XML_QUICK_SCAN"))) {
        int x = PyObject_IsTrue(v);
        if (x < 0) throw py::error_already_set();
        l.quick_scan = x != 0;
    }
    return l;
}

void init_std() {
    // Gives up ownership without dropping the count, so the raw pointers stored below stay valid
    // and are not released here.
    auto keep = [](py::object o) { return o.release().ptr(); };
    py::object coll = vk::imported("collections");
    mod().std.OrderedDict = keep(coll.attr("OrderedDict"));
    mod().std.Decimal = keep(vk::imported("decimal").attr("Decimal"));
    py::object io = vk::imported("io");
    mod().std.BytesIO = keep(io.attr("BytesIO"));
    mod().std.StringIO = keep(io.attr("StringIO"));
    py::object et = vk::imported("xml.etree.ElementTree");
    mod().std.Element = keep(et.attr("Element"));
    mod().std.ParseError = keep(et.attr("ParseError"));
    mod().std.strptime = keep(vk::imported("datetime").attr("datetime").attr("strptime"));
    mod().std.a2b_base64 = keep(vk::imported("binascii").attr("a2b_base64"));
    mod().std.name2codepoint = keep(vk::imported("html.entities").attr("name2codepoint"));
    mod().std.fmt_datetime = keep(py::str("%Y-%m-%d %H:%M:%S"));
}

// The limit shown is read from the module again, not passed in by the caller.
void raise_too_deep(const char* where) {
    vk::raise_format(PyExc_RecursionError,
                     "%s: nesting deeper than %d levels or a cyclic object graph", where,
                     limits().max_depth);
}

// Gives "datetime.datetime" for that class but plain "int" for a builtin.
std::string qualified_type_name(PyTypeObject* t) {
    py::handle th(reinterpret_cast<PyObject*>(t));
    py::object qn =
        py::reinterpret_steal<py::object>(PyObject_GetAttrString(th.ptr(), "__qualname__"));
    if (!qn) {
        // The failed lookup left an exception set; it must be cleared before further Python calls.
        PyErr_Clear();
        qn = py::str(t->tp_name);
    }
    std::string name = py::str(qn).cast<std::string>();
    py::object mod =
        py::reinterpret_steal<py::object>(PyObject_GetAttrString(th.ptr(), "__module__"));
    if (!mod) {
        PyErr_Clear();
        return name;
    }
    // A class may set __module__ to something other than a string; the bare name then has to do.
    if (!PyUnicode_Check(mod.ptr())) return name;
    std::string m = mod.cast<std::string>();
    if (m == "builtins") return name;
    return m + "." + name;
}

// Keeps the part between the first and second dot: "collections.OrderedDict" gives "OrderedDict",
// "a.b.C" gives "b", and "int" is unchanged.
std::string typ_of(const std::string& q) {
    auto dot = q.find('.');
    if (dot == std::string::npos) return q;
    auto dot2 = q.find('.', dot + 1);
    return q.substr(dot + 1, dot2 == std::string::npos ? std::string::npos : dot2 - dot - 1);
}

// Compares only the last part of the type's name, so no library has to be imported; a subclass
// with another name does not match.
bool is_row_proxy(PyObject* v) {
    std::string_view n(Py_TYPE(v)->tp_name);
    auto dot = n.rfind('.');
    if (dot != std::string_view::npos) n = n.substr(dot + 1);
    return n == "RowProxy";
}

py::object row_to_tuple(PyObject* v) {
    PyObject* t = PySequence_Tuple(v);
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
}

namespace {
// Tab and LF stay, CR goes. C2 80 to C2 9F encode U+0080 to U+009F, so C2 85 is removable while C2
// A9 is ordinary text.
inline bool removable(const unsigned char* p, size_t i, size_t n) {
    unsigned char c = p[i];
    if (c < 0x20) return c != '\t' && c != '\n';
    if (c == 0x7F) return true;
    return c == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F;
}
}  // namespace

bool needs_filter_utf8(std::string_view in) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    // Blocks without any candidate byte are the rule: test them branch-free.
    constexpr size_t B = 64;
    size_t i = 0;
    for (; i + B <= n; i += B) {
        unsigned hit = 0;
        for (size_t j = 0; j < B; ++j) {
            unsigned char c = p[i + j];
            hit |= (c < 0x20) | (c == 0x7F) | (c == 0xC2);
        }
        if (!hit) continue;
        // A hit may be just a tab, LF or harmless C2 pair, hence the exact test. It gets n, not
        // the block's end, so a C2 in the block's last byte can see its successor in the next
        // block.
        for (size_t j = i; j < i + B; ++j)
            if ((p[j] < 0x20 || p[j] == 0x7F || p[j] == 0xC2) && removable(p, j, n)) return true;
    }
    for (; i < n; ++i)
        if ((p[i] < 0x20 || p[i] == 0x7F || p[i] == 0xC2) && removable(p, i, n)) return true;
    return false;
}

// Copies the runs between removed characters. For "a", 01, "b", the byte at index 1 flushes "a"
// and sets start to 2; the final append adds "b".
std::string filter_controls_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if ((p[i] < 0x20 || p[i] == 0x7F || p[i] == 0xC2) && removable(p, i, n)) {
            out.append(in.data() + start, i - start);
            // Skips the second byte of the pair too; otherwise it would be left in the output as a
            // stray continuation byte.
            if (p[i] == 0xC2) ++i;
            start = i + 1;
        }
    }
    out.append(in.data() + start, n - start);
    return out;
}

}  // namespace vkxml
