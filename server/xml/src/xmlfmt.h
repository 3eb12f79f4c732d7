// Internals shared by the parts of velkorn_xml: the class registry, the
// limits, the serialiser, the expat-driven reader and the dictionary/copy
// forms.  Everything here runs with the GIL held unless a function says
// otherwise.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vk/module.h"

namespace vkxml __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // ---------------------------------------------------------------- registry

    // Short names (tags, type names) to values: open addressing over a
    // power-of-two table.  The hash takes eight bytes a step and starts from
    // a seed drawn once per process, so names a client invents cannot be
    // chosen to collide.  Touched only with the GIL held.
    extern const uint64_t g_name_seed;
    inline uint64_t load8(const char* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    inline uint32_t load4(const char* p) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    }
    inline uint16_t load2(const char* p) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        return w;
    }
    inline uint64_t name_hash(std::string_view s) {
        constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
        const char* p = s.data();
        size_t n = s.size();
        uint64_t h = g_name_seed ^ (n * kMul);
        auto mix = [&h](uint64_t w) {
            h = (h ^ w) * kMul;
            h ^= h >> 29;
        };
        if (n >= 8) {
            for (; n > 8; p += 8, n -= 8) mix(load8(p));
            mix(load8(p + n - 8));  // the last eight, overlapping
        } else if (n >= 4) {
            mix(uint64_t(load4(p)) << 32 | load4(p + n - 4));
        } else if (n > 0) {
            mix(uint64_t(static_cast<unsigned char>(p[0])) << 16 |
                uint64_t(static_cast<unsigned char>(p[n >> 1])) << 8 |
                static_cast<unsigned char>(p[n - 1]));
        }
        h = (h ^ (h >> 32)) * kMul;
        return h ^ (h >> 31);
    }
    inline bool same_bytes(const char* a, const char* b, size_t n) {
        if (n >= 8) {
            for (size_t i = 0; i + 8 < n; i += 8)
                if (load8(a + i) != load8(b + i)) return false;
            return load8(a + n - 8) == load8(b + n - 8);
        }
        if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    template <class V>
    class NameMap {
    public:
        const V* find(std::string_view k) const {
            if (slots_.empty()) return nullptr;
            const uint64_t h = name_hash(k);
            for (size_t i = size_t(h) & mask_;; i = (i + 1) & mask_) {
                const Slot& s = slots_[i];
                if (!s.used) return nullptr;
                if (s.hash == h && s.key.size() == k.size() &&
                    same_bytes(s.key.data(), k.data(), k.size()))
                    return &s.value;
            }
        }
        // Adds `k` unless it is there; true when added.
        bool insert(std::string_view k, V v) {
            if (find(k)) return false;
            if ((size_ + 1) * 2 > slots_.size()) grow();
            place(Slot{name_hash(k), std::string(k), std::move(v), true});
            ++size_;
            return true;
        }
        size_t size() const { return size_; }

    private:
        struct Slot {
            uint64_t hash = 0;
            std::string key;
            V value{};
            bool used = false;
        };
        void place(Slot&& s) {
            for (size_t i = size_t(s.hash) & mask_;; i = (i + 1) & mask_)
                if (!slots_[i].used) {
                    slots_[i] = std::move(s);
                    return;
                }
        }
        void grow() {
            std::vector<Slot> old = std::move(slots_);
            slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
            mask_ = slots_.size() - 1;
            for (Slot& s : old)
                if (s.used) place(std::move(s));
        }
        std::vector<Slot> slots_;
        size_t mask_ = 0, size_ = 0;
    };

    // Snapshot of the module constant KVQCLASSES.  The writer, the dictionary
    // form and the copies test the exact class of a value against the class
    // entries; the reader maps element type names ("fav" included) to classes.
    struct Registry {
        struct Entry {
            PyTypeObject* type;
            py::object cls;
            py::str name;  // the class's __name__, the element name and `typ`
            std::string name_utf8;
        };
        std::vector<Entry> classes;
        // What an element's type name makes, prepared for every name the
        // reader knows: the registered class (if any), the container and
        // the plain value of that name.  One lookup per element.
        enum class Container : unsigned char {
            None,
            List,
            Set,
            FrozenSet,
            Tuple,
            Dict,
            OrderedDict
        };
        enum class Value : unsigned char { None, Str, Int, Datetime, Bool, Float, Decimal, Base64 };
        struct TypeName {
            PyObject* cls = nullptr;  // borrowed from `classes`
            Container container = Container::None;
            Value value = Value::None;
        };
        NameMap<TypeName> type_names;

        // Classes with their own rules (none when the registry lacks them).
        PyTypeObject* rights = nullptr;      // VelkornRights
        PyTypeObject* fieldright = nullptr;  // VelkornFieldRight
        PyTypeObject* statefield = nullptr;  // VelkornStatefield
        PyTypeObject* request = nullptr;     // kvqReq
        PyTypeObject* task = nullptr;        // VelkornTask
        PyTypeObject* document = nullptr;    // VelkornDocument
        PyTypeObject* gridconfig = nullptr;  // VelkornGridConfig
        PyTypeObject* search = nullptr;      // VelkornSearch
        py::object request_cls;

        std::unordered_map<PyTypeObject*, std::size_t> by_type;  // class -> its first entry

        const Entry* find(PyTypeObject* t) const {
            auto it = by_type.find(t);
            return it == by_type.end() ? nullptr : &classes[it->second];
        }
        const TypeName& type_name(std::string_view name) const {
            static const TypeName unknown{};
            const TypeName* t = type_names.find(name);
            return t ? *t : unknown;
        }
    };

    // The registry as KVQCLASSES holds it now (rebuilt when the list changed).
    std::shared_ptr<const Registry> registry();

    // ------------------------------------------------------------ module state

    struct Limits {
        int max_depth;        // nesting levels of elements / containers
        Py_ssize_t max_size;  // bytes of one document handed to the reader
        bool quick_scan;      // plain documents skip expat (quickscan.cpp)
    };
    Limits limits();
    // Only the depth limit (the walkers test it at every value).
    int max_depth();

    // A module-level name (an interned str, VK_NAME) looked up at the moment
    // of the call.
    py::object module_attr(py::handle name);

    // Cached standard-library objects (set up once at import).
    struct Std {
        PyObject* OrderedDict;
        PyObject* Decimal;
        PyObject* BytesIO;
        PyObject* StringIO;
        PyObject* Element;         // xml.etree.ElementTree.Element
        PyObject* ParseError;      // xml.etree.ElementTree.ParseError
        PyObject* strptime;        // datetime.datetime.strptime
        PyObject* a2b_base64;      // binascii.a2b_base64
        PyObject* name2codepoint;  // html.entities.name2codepoint
        PyObject* fmt_datetime;    // "%Y-%m-%d %H:%M:%S"
    };
    // What the module's code reads after import: the module object (borrowed;
    // it lives as long as the process) and the cached standard objects.
    struct State {
        PyObject* module = nullptr;
        Std std{};
    };
    inline State& mod() { return vk::module_state<State>(); }
    inline PyObject* module() { return mod().module; }
    inline const Std& std_objects() { return mod().std; }
    void init_std();

    // Raised for nesting beyond the limit and for cyclic object graphs.
    [[noreturn]] void raise_too_deep(const char* where);

    // Type names.  `qualified` is "str", "int" ... for built-in types, otherwise
    // "<module>.<qualname>"; `typ` is that name, or its second dot-separated part.
    std::string qualified_type_name(PyTypeObject * t);
    std::string typ_of(const std::string& qualified);
    bool is_row_proxy(PyObject * v);  // database result row
    py::object row_to_tuple(PyObject * v);

    // Removes U+0000-U+0008, U+000B-U+001F and U+007F-U+009F from UTF-8 text.
    std::string filter_controls_utf8(std::string_view in);
    bool needs_filter_utf8(std::string_view in);

    // ------------------------------------------------------------------ writer

    enum class OutMode { Ascii, Utf8 };

    struct WriteResult {
        bool produced = false;
        std::string text;  // serialised root element, filtered, without declaration
    };

    // _object_to_xml + serialisation: the root element of `obj` (an object of a
    // registered class, or a list) or nothing.
    WriteResult write_root(PyObject * obj, bool shortxml, OutMode mode, bool filter,
                           const Registry& reg);
    // The same as one str, after `prefix` (the declaration); None for nothing.
    py::object write_root_text(PyObject * obj, std::string_view prefix, bool shortxml, OutMode mode,
                               bool filter, const Registry& reg);
    // The same text as UTF-8 bytes (those of the str's encode("utf-8")); the
    // members of `drop` (a list the caller gives up) are let go as soon as
    // each has been written.
    py::object write_root_bytes(PyObject * obj, std::string_view prefix, bool shortxml,
                                OutMode mode, bool filter, const Registry& reg,
                                PyObject* drop = nullptr);
    // One element as _add_element makes it (nothing when left out).
    WriteResult write_element(PyObject * name, PyObject * value, bool shortxml, OutMode mode,
                              bool filter, const Registry& reg);
    // The children _get_class_attributes makes for `obj`, wrapped in <w>...</w>.
    WriteResult write_attributes(PyObject * obj, bool shortxml, OutMode mode, bool filter,
                                 const Registry& reg);

    std::string base64_encode(const unsigned char* p, size_t n);

    // ------------------------------------------------------------------ reader

    // A parsed document: nodes in document order, node 0 the root.  All text
    // (tags, attribute names and values, element texts and tails) lives in one
    // buffer; nodes refer to it by offset, so a parse allocates little.
    struct Span {
        uint32_t off = 0, len = 0;
    };
    struct Node {
        Span tag, text, tail;
        uint32_t attr_begin = 0, attr_end = 0;
        int32_t typ = -1;  // index of the "typ" attribute
        int32_t first = -1, last = -1, next = -1;
        bool has_text = false, has_tail = false;
    };
    struct Attr {
        Span name, value;
    };
    struct Tree {
        std::string buf;
        std::vector<Node> nodes;
        std::vector<Attr> attrs;

        std::string_view str(Span s) const { return std::string_view(buf.data() + s.off, s.len); }
        std::string_view tag(const Node& n) const { return str(n.tag); }
        bool attr(const Node& n, std::string_view name, std::string_view& out) const {
            for (uint32_t i = n.attr_begin; i < n.attr_end; ++i)
                if (str(attrs[i].name) == name) {
                    out = str(attrs[i].value);
                    return true;
                }
            return false;
        }
        Span add(std::string_view s) {
            Span r{static_cast<uint32_t>(buf.size()), static_cast<uint32_t>(s.size())};
            buf.append(s);
            return r;
        }
        void clear() {
            buf.clear();
            nodes.clear();
            attrs.clear();
        }
    };

    // Parses UTF-8 text with expat: no DTD, no entities beyond the predefined
    // ones, depth limited.  Raises ParseError.  Releases the GIL around the
    // parse when `release_gil` is set.
    void parse(std::string_view utf8, Tree & out, int max_depth, bool release_gil);

    // Builds the tree of a plain document (valid UTF-8, as Python's encoder
    // makes it) the way parse() would; false, with `out` partly filled, for
    // anything it leaves to expat, and for any text that filter_controls_utf8
    // would change.
    bool quick_parse(std::string_view utf8, Tree & out, int max_depth);

    // Objects from a tree (the reader proper).
    class Builder {
    public:
        Builder(const Tree& t, const Registry& reg) : t_(t), reg_(reg) {}
        py::object shell(int32_t idx) {  // _create_elem
            const Node& n = t_.nodes[idx];
            return shell(n, kind(n));
        }
        // _set_class_attributes; `made_here`: obj is what shell(idx) made.
        py::object fill(py::object obj, int32_t idx, bool made_here = false) {
            const Node& n = t_.nodes[idx];
            return fill(std::move(obj), n, kind(n), made_here);
        }
        py::object build(int32_t idx) {
            const Node& n = t_.nodes[idx];
            const Registry::TypeName& k = kind(n);
            if (py::object s = client_search(idx, n, k)) return s;
            return fill(shell(n, k), n, k, true);
        }

    private:
        std::string_view type_name(const Node& n) const {
            return n.typ >= 0 ? t_.str(t_.attrs[n.typ].value) : t_.tag(n);
        }
        const Registry::TypeName& kind(const Node& n) const { return reg_.type_name(type_name(n)); }
        // A search in the clients' "fav" form (values as element texts, no
        // `typ` on its children), read by the reader the search processing
        // registers as FAV_READER; a null object for any other element.
        py::object client_search(int32_t idx, const Node& n, const Registry::TypeName& k) const;
        py::object shell(const Node& n, const Registry::TypeName& k);
        py::object fill(py::object obj, const Node& n, const Registry::TypeName& k, bool made_here);
        py::object key_str(std::string_view s);
        const Tree& t_;
        const Registry& reg_;
    };

    // _create_value: a plain value from a text and a type name.
    py::object create_value(const char* text, size_t len, bool has_text, std::string_view typ);
    py::object create_value(const char* text, size_t len, bool has_text, Registry::Value typ);
    Registry::Value value_kind(std::string_view typ);

    // Element-tree conversions used by fromstring and the internal entry points.
    py::object tree_to_etree(const Tree& t, int32_t idx);
    void etree_to_tree(PyObject * elem, Tree & out, int max_depth);

    // ----------------------------------------------------------- other forms

    py::object obj_to_dict(py::handle obj, py::handle log, const Registry& reg, int depth);
    py::object add_element_json(py::handle obj, const Registry& reg, int depth);
    py::object copy_obj(py::handle obj, const Registry& reg, int depth);
    py::object get_value(py::handle elem, const Registry& reg, int depth);
    py::object create_obj(py::handle obj, const Registry& reg);

}  // namespace )
