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
#include <initializer_list>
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
    // maker) per object.  apply() assigns them in table order as the ordinary
    // attribute protocol does, so properties (also of subclasses) are
    // honoured and the instance dict keeps first-assignment order.  Names that
    // no data descriptor of the object's class takes go straight into the
    // instance dict; when all do and the dict is still empty, a prepared dict
    // of the table is copied in one step (checked per class and again
    // whenever the class changes).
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

        // Sets `cls.name = value` where the value is no descriptor and the
        // name none of the tables' (a class-wide counter bumped by every
        // constructor, say).  Any change of a class makes the tables look at
        // it anew on the next apply(); such a value cannot take a table name,
        // so the tables' plans for `cls` itself stay in force.
        // `cls.name` read as Python reads it (AttributeError when missing),
        // from the class's dict where that is where the read would look.
        static py::object class_value(py::handle cls, py::handle name);
        static void set_class_value(py::handle cls, py::handle name, py::handle value,
                                    std::initializer_list<const Defaults*> tables);

        // `cls.name += by`, as set_class_value() stores it.
        static void add_to_class_value(py::handle cls, py::handle name, long by,
                                       std::initializer_list<const Defaults*> tables);

    private:
        friend class Snapshot;
        static void store(PyTypeObject* t, py::handle name, py::handle value,
                          std::initializer_list<const Defaults*> tables, bool plain);
        // Whether `name` is the name of one of the entries.
        bool has_name(PyObject* name) const;
        enum class Kind : unsigned char { Shared, List, Dict, Make };
        struct Entry {
            PyObject* name;    // interned, kept for the life of the process
            PyObject* shared;  // Kind::Shared: kept for the life of the process
            Maker make;        // Kind::Make
            Kind kind;
        };
        // How the table goes into objects of one class (GIL held).
        struct Plan {
            PyTypeObject* type = nullptr;
            unsigned int version = 0;           // the class's version tag when made
            std::vector<char> direct;           // per entry: straight into the dict
            PyObject* prepared = nullptr;       // all direct: the table as a dict (owned;
                                                // kept while the slot is in use)
            PyTypeObject* last_type = nullptr;  // whom the slot served last
        };
        const Plan* plan_for(PyTypeObject* t) const;
        PyObject* fresh(const Entry& e) const;
        std::vector<Entry> entries_;
        mutable std::vector<Plan> plans_;
        mutable PyObject* foreign_ = nullptr;  // the last name found to be no entry's
    };

    // The finished instance dict of one exact class, as its ordinary
    // constructor leaves it, for the constructor's common call (no
    // arguments): later objects get a copy of it in one step (CPython clones
    // a whole dict into an empty one) and a new value for every entry made
    // per object, instead of 100 and more assignments one by one.  The
    // result is the ordinary one: the same names in the same order, shared
    // values where the tables share them, new containers and made values
    // where they make them.  Taken only when no name of it is a data
    // descriptor of the class and every value outside the tables is
    // immutable or an empty list or dict; in force while the class (and so
    // every base) keeps its version tag.
    class Snapshot {
    public:
        // Fills the empty dict of `self` from the snapshot of its exact
        // class; false (nothing done) when there is none in force.
        bool apply(py::handle self) const;
        // Takes the dict of `self`, just made by the ordinary steps from an
        // empty one with the given tables (whose per-object entries are made
        // anew each time), unless a snapshot of another class is in force.
        // Does nothing when the dict does not qualify.
        void take(py::handle self, std::initializer_list<const Defaults*> tables) const;
        // Whether the instance dict of `self` is still empty.
        static bool untouched(py::handle self);

    private:
        struct Fresh {
            PyObject* name;         // borrowed from `dict_`
            const Defaults* table;  // null: an empty list (entry 0) or dict (entry 1)
            std::size_t entry;
        };
        mutable PyTypeObject* type_ = nullptr;
        mutable unsigned int version_ = 0;
        mutable PyObject* dict_ = nullptr;  // kept for the life of the process
        mutable std::vector<Fresh> fresh_;
    };

}  // namespace )
