// Constructor defaults: the one table form of the attributes a constructor
// assigns, in assignment order, with what each starts as.
//
//   const vk::Attr kThing[] = {{"name", vk::Def::None}, {"items", vk::Def::List},
//                              {"order", make_odict}, {"__state", vk::Def::None}};
//   b.def_self("__init__", [t = vk::Defaults(kThing, b.name())](py::handle self) { t.apply(self);
//   });
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // None, False, 0 and the empty text are immutable and shared by all objects;
    // List and Dict are a new empty container per object.
    enum class Def { None, False, Zero, EmptyText, List, Dict };

    // A default made per object by a function (ordered dicts, other numbers,
    // objects).
    using Maker = py::object (*)();

    struct Attr {
        const char* name;
        Def def = Def::None;
        Maker make = nullptr;
        constexpr Attr(const char* n, Def d) : name(n), def(d) {}
        constexpr Attr(const char* n, Maker m) : name(n), make(m) {}
    };

    py::object make_default(Def d);

    // A table made ready once, when its class is built: interned names,
    // immutable defaults as shared objects, new containers (or the result of a
    // maker) per object.  apply() assigns them in table order through the
    // ordinary attribute protocol, so properties (also of subclasses) are
    // honoured and the instance dict keeps first-assignment order.
    class Defaults {
    public:
        Defaults() = default;
        template <std::size_t N>
        explicit Defaults(const Attr (&attrs)[N]) {
            entries_.reserve(N);
            for (const auto& a : attrs) add(a);
        }
        // Names written as in the class body ("__value") are private values
        // of the class `owner` and stored under their mangled names
        // ("_Owner__value", see vk::mangle); other names stay as they are.
        template <std::size_t N>
        Defaults(const Attr (&attrs)[N], std::string_view owner) {
            entries_.reserve(N);
            for (const auto& a : attrs) add(a, owner);
        }
        Defaults& add(const Attr& a, std::string_view owner);
        Defaults& add(const Attr& a);
        Defaults& add(const char* name, Def d) { return add(Attr(name, d)); }
        Defaults& add(const char* name, Maker make) { return add(Attr(name, make)); }
        // An immutable value shared by all objects, under an interned name (e.g.
        // a mangled private name).
        Defaults& add_shared(py::handle name, py::object value);
        Defaults& add(py::handle name, Def d);
        void apply(py::handle self) const;
        std::size_t size() const { return entries_.size(); }

    private:
        enum class Kind : unsigned char { Shared, List, Dict, Make };
        struct Entry {
            PyObject* name;    // interned, kept for the life of the process
            PyObject* shared;  // Kind::Shared: kept for the life of the process
            Maker make;        // Kind::Make
            Kind kind;
        };
        std::vector<Entry> entries_;
    };

}  // namespace )
