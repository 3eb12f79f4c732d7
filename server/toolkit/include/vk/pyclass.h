// Building plain Python classes from C++.
//
// Server classes are ordinary Python classes made with type(name, bases, ns):
// their instances keep state in the normal __dict__ (in assignment order,
// private values under mangled names), so inheritance across modules, exact
// class tests, __del__, name mangling and deep copies behave as Python's own.
// The methods are pybind11 cpp_functions bound as instance, static or class
// methods.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "vk/settings.h"

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Python's private-name mangling: "_" + class name without leading
    // underscores + "__" + name ("__x" inside VelkornBaseObject is stored as
    // "_VelkornBaseObject__x").  `name` is given without its leading "__".
    std::string mangle(std::string_view cls, std::string_view name);

    // A method that properties are made over: the very function stored in the
    // class namespace under its name (so `C.x.fget is C.__dict__["_get_x"]`).
    // Only ClassBuilder::accessor() makes one, so a property cannot name an
    // accessor that its class lacks; the compiler checks the reference.
    class Accessor {
    public:
        Accessor() = default;  // none: the property has no such function
        explicit operator bool() const { return static_cast<bool>(fn_); }

    private:
        friend class ClassBuilder;
        explicit Accessor(py::object fn) : fn_(std::move(fn)) {}
        py::object fn_;
    };

    // The value of the setting `name` (vk/settings.h) given as `text`, typed
    // as its row says; ValueError with the one-line reason when it is none.
    py::object setting_value(std::string_view name, std::string_view text);

    // One row of a class's property table.
    struct Property {
        const char* name;
        Accessor get;
        Accessor set = {};
        Accessor del = {};
        const char* doc = nullptr;  // none: the getter's own doc text, as Python does
    };

    // Collects a class namespace and creates the class with type().
    class ClassBuilder {
    public:
        // `bases` may be a single class or a tuple of classes; none means (object,).
        ClassBuilder(py::handle module, std::string name, py::object bases = py::none());

        const std::string& name() const { return name_; }
        py::dict& ns() { return ns_; }
        py::handle module() const { return module_; }

        // Mangled stored name of a private value of this class.
        std::string priv(std::string_view value_name) const { return mangle(name_, value_name); }

        ClassBuilder& doc(const char* text);

        // Instance method: the callable's first parameter receives self.  Named
        // arguments given in `extra` describe the parameters after self.
        template <typename F, typename... Extra>
        ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
            // pybind11 treats functions named __init__ as constructors of its own
            // types; the Python-visible name comes from the namespace key anyway.
            const char* fname = is_special_init(name) ? "init" : name;
            ns_[name] = py::cpp_function(std::forward<F>(f), py::name(fname),
                                         py::is_method(module_), extra...);
            return *this;
        }

        // Instance method taking nothing but self, bound as a plain C function
        // without pybind11's argument handling (about a quarter of a microsecond
        // less per call): for the constructors and destructors of objects made
        // in great numbers.  It returns None; C++ errors become Python errors as
        // with def().  A call with arguments raises TypeError.
        ClassBuilder& def_self(const char* name, std::function<void(py::handle)> f);

        // A method with parameters that is mostly called with none, as a
        // constructor by a reader: a call with nothing but self runs `fast`
        // as def_self() would, any other call goes to the method made before
        // by def() under the same name, which stays the method's full form.
        // `fast` does what that method does with every default.
        ClassBuilder& def_self_or_full(const char* name, std::function<void(py::handle)> fast);

        // A property setter made before by accessor() under `name`, with a
        // plain C path for the call a property write makes (self and one
        // value, nothing else): that call runs `fast`, which must do what
        // the accessor does with that value; any other call goes to the
        // accessor, which stays the method's full form.  A write then skips
        // pybind11's argument handling.
        Accessor setter_or_full(const char* name, std::function<void(py::handle, py::handle)> fast);
        // The same for a getter made before by accessor(): the call a
        // property read makes (self alone) runs `fast`.
        Accessor getter_or_full(const char* name, std::function<py::object(py::handle)> fast);

        // The destruction of instances of exactly this class runs `fast`
        // straight from the class's finaliser slot, without looking up and
        // calling `__del__` (a few hundred instructions less per object:
        // for objects dropped in great numbers).  `__del__` must be in the
        // namespace already, and `fast` must do what it does.  Python's own
        // way serves a subclass, an explicit call, and the class once its
        // `__del__` is replaced (which resets the slot).
        ClassBuilder& finaliser(std::function<void(py::handle)> fast);

        // Private instance method ("__<name>" in the class body), stored under
        // its mangled name.
        template <typename F, typename... Extra>
        ClassBuilder& def_private(const char* name, F&& f, const Extra&... extra) {
            const std::string stored = priv(name);
            return def(stored.c_str(), std::forward<F>(f), extra...);
        }

        template <typename F, typename... Extra>
        ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
            py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(module_), extra...);
            ns_[name] = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
            if (!ns_[name].ptr()) throw py::error_already_set();
            return *this;
        }

        // Class method: the callable's first parameter receives the class.
        template <typename F, typename... Extra>
        ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
            py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(module_), extra...);
            auto cm = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
            if (!cm) throw py::error_already_set();
            ns_[name] = cm;
            return *this;
        }

        // Class attribute.
        ClassBuilder& attr(const char* name, py::object value);

        // The defaults of the settings this class owns (vk/settings.h), as
        // class attributes: whole numbers as int, numbers as float, none
        // and texts as they are.
        ClassBuilder& settings();

        // One row's default as a class attribute of a class that carries the
        // setting's value without owning it (the worker's directory requests
        // keep their own directory time-out and pause).
        template <settings::Type T>
        ClassBuilder& setting(settings::Key<T> k) {
            return setting_row(k.row());
        }
        ClassBuilder& setting_row(const settings::Setting& s);

        // Instance method (as def()) that properties are made over.
        template <typename F, typename... Extra>
        Accessor accessor(const char* name, F&& f, const Extra&... extra) {
            def(name, std::forward<F>(f), extra...);
            return Accessor(ns_[name]);
        }

        // Accessor that returns the stored value `key` (an interned name) of
        // self, as `getattr(self, key)` does (AttributeError when unset), made
        // as a plain C function: a property read through it skips pybind11's
        // argument handling (about 0.15 microseconds a read).  A call with
        // anything but self raises TypeError.
        Accessor stored_getter(const char* name, py::handle key);

        // builtins.property over accessors of this class, one per table row in
        // table order.  Properties come last in a class body: make them once
        // the methods are defined.
        ClassBuilder& properties(std::initializer_list<Property> table);
        ClassBuilder& property(const Property& p);

        // Plain property over the stored private value "_<Class>__<stored>":
        // the getter returns it (AttributeError when unset), the setter stores
        // the value unchanged.
        ClassBuilder& private_property(const char* name, const char* stored = nullptr,
                                       bool writable = true);

        // Creates the class, binds it in the module and returns it.  The builder
        // must not be used afterwards.
        py::object finish(bool bind_in_module = true);

    private:
        ClassBuilder& property(const char* name, py::object fget, py::object fset, py::object fdel,
                               py::object doc);
        static bool is_special_init(const char* n) {
            return std::string_view(n) == "__init__" || std::string_view(n) == "__setstate__";
        }
        py::handle module_;
        std::string name_;
        py::tuple bases_;
        py::dict ns_;
        std::function<void(py::handle)> finaliser_;
    };

    // An exception class over `base` (Exception when none).
    py::object make_exception(py::handle module, const char* name, py::object base = py::none(),
                              const char* doc = nullptr);

    // The way C++ raises a Python exception: instantiates `cls(*args)` and
    // raises it as the current one (raise_with(PyExc_ValueError, text)).
    [[noreturn]] void raise(py::handle cls, py::tuple args);
    template <typename... A>
    [[noreturn]] void raise_with(py::handle cls, A && ... args) {
        raise(cls, py::make_tuple(std::forward<A>(args)...));
    }

    // Raises OSError(errno, "<strerror>: <what>") for the failed system call
    // whose errno is still set (FileNotFoundError and the like by the
    // number, as Python chooses).
    [[noreturn]] void raise_errno(const std::string& what);

    // Raises `cls` with the message PyErr_Format makes of `fmt` and the
    // arguments (%s, %d, %R, %U, ...): for messages that must read exactly
    // as the interpreter's own.
    [[noreturn]] void raise_format(PyObject * cls, const char* fmt, ...);

    // Calls the __init__ of `base` on self (super().__init__ for a known base).
    // `base.__init__` is looked up at each call, so a replaced one is used.
    py::object call_base_init(py::handle base, py::handle self);

    // The module function `name` (made before by m.def) made to run `fast`
    // without pybind11's argument handling when called with one positional
    // argument, as on a hot path; any other call goes to the function that
    // m.def made (same keywords, same errors).
    void def_one_or_full(py::module_ & m, const char* name,
                         std::function<py::object(py::handle)> fast);
    // The module function `name` (made before by m.def) made to run `fast`
    // when called with keywords only, each one of `keywords`: `fast` gets
    // their values in the order of `keywords`, null for one not given (its
    // default is the fast body's to supply); a null object from `fast`
    // (no error set) hands the call on to the full function.  Any other call (positional
    // values, an unknown or repeated name) goes to the function that m.def
    // made, with its conversions and errors.  At most 32 keywords.
    void def_keywords_or_full(py::module_ & m, const char* name,
                              std::initializer_list<const char*> keywords,
                              std::function<py::object(PyObject* const*)> fast);
    py::object call_base_init(py::handle base, py::handle self, py::args args,
                              py::kwargs kwargs = py::kwargs());

    // Python's "%" formatting of text: PyUnicode_Format(fmt, args).
    py::str pformat(py::handle fmt, py::handle args);

    // Runs a module body.  A failing step makes the import fail with its own
    // error (not wrapped), its trace carrying the entry "init <module>" at the
    // C++ source position of the body; a failure without a Python error of its
    // own becomes ImportError("init <module>").  Returns false on failure, with
    // the error set.
    bool run_module_body(const char* module_name, const char* file, int line,
                         const std::function<void()>& body);

}  // namespace )
