#include "vk/pyclass.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "byaddress.h"
#include "vk/log.h"
#include "vk/module.h"
#include "vk/pyutil.h"
#include "vk/settings.h"
#include "vk/translate.h"

namespace vk __attribute__((visibility("hidden"))) {

    py::object name(const char* text) {
        // Touched with the GIL held only.  The names are the code's own
        // attribute names and the columns of the profile's tables: a few
        // hundred; the bound only keeps names made of data from growing it.
        // Looked up by a view of the text, so a hit makes no string of its own.
        struct Hash {
            using is_transparent = void;
            size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
        };
        // per-process: interned names, kept for good, bounded
        static std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>> names;
        static ByAddress<1024> front;
        if (PyObject* hit = front.find(text)) return py::reinterpret_borrow<py::object>(hit);
        const std::string_view key(text);
        auto it = names.find(key);
        if (it == names.end()) {
            PyObject* s = PyUnicode_InternFromString(text);
            if (!s) throw py::error_already_set();
            py::object out = py::reinterpret_steal<py::object>(s);
            if (names.size() >= 4096) return out;
            it = names.emplace(std::string(key), out.release().ptr()).first;  // kept for good
        }
        front.put(text, it->first.c_str(), it->second);
        return py::reinterpret_borrow<py::object>(it->second);
    }

    std::string mangle(std::string_view cls, std::string_view name) {
        size_t i = cls.find_first_not_of('_');
        if (i == std::string_view::npos) return std::string("__").append(name);
        std::string out;
        out.reserve(cls.size() + name.size() + 3);
        out.append("_").append(cls.substr(i)).append("__").append(name);
        return out;
    }

    ClassBuilder::ClassBuilder(py::handle module, std::string name, py::object bases)
        : module_(module), name_(std::move(name)) {
        if (bases.is_none()) {
            bases_ =
                py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type));
        } else if (py::isinstance<py::tuple>(bases)) {
            bases_ = bases.cast<py::tuple>();
        } else {
            bases_ = py::make_tuple(bases);
        }
        ns_["__module__"] = module_.attr("__name__");
        ns_["__qualname__"] = py::str(name_);
    }

    namespace {

    // A def_self method: the C++ callable with the method definition that the
    // function object points to, both owned by the capsule that the function
    // object holds as its `self`.
    struct SelfMethod {
        std::function<void(py::handle)> fn;
        std::string name;
        PyMethodDef def;
        py::object full;  // *_or_full: the method for every other call
        std::function<py::object(py::handle)> one = {};  // *_or_full: the one-argument call
        std::string doc = {};
        std::function<void(py::handle, py::handle)> two = {};  // setter_or_full: (self, value)
    };

    // The error handling of pybind11's own dispatcher: errors of Python code
    // pass unchanged, anything else goes through the registered translators.
    template <class F>
    PyObject* guarded(F&& body) {
        try {
            return body();
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
#ifdef __GLIBCXX__
        } catch (abi::__forced_unwind&) {
            throw;
#endif
        } catch (...) {
            if (py::detail::apply_exception_translators(
                    py::detail::get_local_internals().registered_exception_translators))
                return nullptr;
            if (py::detail::apply_exception_translators(
                    py::detail::get_internals().registered_exception_translators))
                return nullptr;
            PyErr_SetString(PyExc_SystemError,
                            "Exception escaped from default exception translator!");
            return nullptr;
        }
    }

    PyObject* call_self_method(PyObject* capsule, PyObject* self) {
        auto* m = static_cast<SelfMethod*>(PyCapsule_GetPointer(capsule, nullptr));
        if (!m) return nullptr;
        return guarded([&]() -> PyObject* {
            m->fn(self);
            Py_RETURN_NONE;
        });
    }

    PyObject* call_one_or_full(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
        auto* m = static_cast<SelfMethod*>(PyCapsule_GetPointer(capsule, nullptr));
        if (!m) return nullptr;
        const bool positional = !kwnames || PyTuple_GET_SIZE(kwnames) == 0;
        if (nargs == 1 && positional && m->one)
            return guarded([&] { return m->one(args[0]).release().ptr(); });
        if (nargs == 2 && positional && m->two)
            return guarded([&]() -> PyObject* {
                m->two(args[0], args[1]);
                Py_RETURN_NONE;
            });
        return PyObject_Vectorcall(m->full.ptr(), args, size_t(nargs), kwnames);
    }

    // A def_keywords_or_full function: the keywords it takes by name, made
    // into interned texts once, the fast body and the full function.
    struct KeywordsMethod {
        std::string name;
        std::vector<py::object> keywords;
        std::function<py::object(PyObject* const*)> fast;
        py::object full;
        std::string doc;
        PyMethodDef def;
    };

    PyObject* call_keywords_or_full(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
        auto* m = static_cast<KeywordsMethod*>(PyCapsule_GetPointer(capsule, nullptr));
        if (!m) return nullptr;
        constexpr std::size_t kMax = 32;
        const std::size_t n = m->keywords.size();
        PyObject* values[kMax] = {};
        bool fast = nargs == 0 && n <= kMax;
        const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t i = 0; fast && i < nk; ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            std::size_t at = n;
            for (std::size_t k = 0; k < n && at == n; ++k)
                if (m->keywords[k].ptr() == key) at = k;
            // Names from a dict of the caller's need not be interned.
            for (std::size_t k = 0; k < n && at == n; ++k)
                if (PyUnicode_CheckExact(key) && PyUnicode_Compare(m->keywords[k].ptr(), key) == 0)
                    at = k;
            if (PyErr_Occurred()) return nullptr;
            if (at == n || values[at]) {
                fast = false;
                break;
            }
            values[at] = args[i];
        }
        if (fast) {
            PyObject* r = guarded([&] { return m->fast(values).release().ptr(); });
            if (r || PyErr_Occurred()) return r;
        }
        return PyObject_Vectorcall(m->full.ptr(), args, size_t(nargs), kwnames);
    }

    // The one-argument-or-full dispatcher as a method definition.
    PyMethodDef one_or_full_def(const SelfMethod& m, const char* doc) {
        return {m.name.c_str(),
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_one_or_full)),
                METH_FASTCALL | METH_KEYWORDS, doc};
    }

    // The builtin function over `m` (its `def` set), which the function's
    // capsule then owns.
    py::object cfunction(py::handle module, SelfMethod* m) {
        py::capsule owner(m, [](void* p) { delete static_cast<SelfMethod*>(p); });
        py::object modname = module.attr("__name__");
        auto fn = py::reinterpret_steal<py::object>(
            PyCFunction_NewEx(&m->def, owner.ptr(), modname.ptr()));
        if (!fn) throw py::error_already_set();
        return fn;
    }

    // The instance method over `m`, which the method's capsule then owns.
    py::object self_method(py::handle module, SelfMethod* m) {
        py::object fn = cfunction(module, m);
        auto meth = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
        if (!meth) throw py::error_already_set();
        return meth;
    }

    // A stored_getter accessor: the name it reads and the method definition
    // that the function object points to, both owned by the capsule that the
    // function holds as its `self`.
    struct StoredGetter {
        py::object key;
        std::string name;
        PyMethodDef def;
    };

    PyObject* call_stored_getter(PyObject* capsule, PyObject* self) {
        auto* g = static_cast<StoredGetter*>(PyCapsule_GetPointer(capsule, nullptr));
        if (!g) return nullptr;
        return PyObject_GetAttr(self, g->key.ptr());
    }

    // The instance method `name` that reads the stored value `key`.
    py::object stored_getter_method(py::handle module, const std::string& name, py::handle key) {
        auto* g = new StoredGetter{py::reinterpret_borrow<py::object>(key), name, {}};
        g->def = {g->name.c_str(), reinterpret_cast<PyCFunction>(&call_stored_getter), METH_O,
                  nullptr};
        py::capsule owner(g, [](void* p) { delete static_cast<StoredGetter*>(p); });
        auto fn = py::reinterpret_steal<py::object>(
            PyCFunction_NewEx(&g->def, owner.ptr(), module.attr("__name__").ptr()));
        if (!fn) throw py::error_already_set();
        auto meth = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
        if (!meth) throw py::error_already_set();
        return meth;
    }

    }  // namespace

    Accessor ClassBuilder::stored_getter(const char* name, py::handle key) {
        ns_[name] = stored_getter_method(module_, name, key);
        return Accessor(ns_[name]);
    }

    ClassBuilder& ClassBuilder::def_self(const char* name, std::function<void(py::handle)> f) {
        auto* m = new SelfMethod{std::move(f), name, {}, {}};
        m->def = {m->name.c_str(), reinterpret_cast<PyCFunction>(&call_self_method), METH_O,
                  nullptr};
        ns_[name] = self_method(module_, m);
        return *this;
    }

    ClassBuilder& ClassBuilder::def_self_or_full(const char* name,
                                                 std::function<void(py::handle)> fast) {
        if (!ns_.contains(name)) throw std::logic_error("def_self_or_full: no full method");
        auto* m = new SelfMethod{{}, name, {}, ns_[name], [f = std::move(fast)](py::handle self) {
                                     f(self);
                                     return py::none();
                                 }};
        m->def = one_or_full_def(*m, nullptr);
        ns_[name] = self_method(module_, m);
        return *this;
    }

    Accessor ClassBuilder::setter_or_full(const char* name,
                                          std::function<void(py::handle, py::handle)> fast) {
        if (!ns_.contains(name)) throw std::logic_error("setter_or_full: no full method");
        auto* m = new SelfMethod{{}, name, {}, ns_[name]};
        m->two = std::move(fast);
        m->def = one_or_full_def(*m, nullptr);
        ns_[name] = self_method(module_, m);
        return Accessor(ns_[name]);
    }

    Accessor ClassBuilder::getter_or_full(const char* name,
                                          std::function<py::object(py::handle)> fast) {
        if (!ns_.contains(name)) throw std::logic_error("getter_or_full: no full method");
        auto* m = new SelfMethod{{}, name, {}, ns_[name], std::move(fast)};
        m->def = one_or_full_def(*m, nullptr);
        ns_[name] = self_method(module_, m);
        return Accessor(ns_[name]);
    }

    void def_one_or_full(py::module_ & m, const char* name,
                         std::function<py::object(py::handle)> fast) {
        if (!py::hasattr(m, name)) throw std::logic_error("def_one_or_full: no full function");
        py::object full = m.attr(name);
        py::object doc = full.attr("__doc__");
        std::string text = PyUnicode_Check(doc.ptr()) ? doc.cast<std::string>() : std::string();
        auto* s = new SelfMethod{{}, name, {}, std::move(full), std::move(fast), std::move(text)};
        s->def = one_or_full_def(*s, s->doc.empty() ? nullptr : s->doc.c_str());
        m.attr(name) = cfunction(m, s);
    }

    void def_keywords_or_full(py::module_ & m, const char* name,
                              std::initializer_list<const char*> keywords,
                              std::function<py::object(PyObject* const*)> fast) {
        if (!py::hasattr(m, name)) throw std::logic_error("def_keywords_or_full: no full function");
        if (keywords.size() > 32) throw std::logic_error("def_keywords_or_full: too many keywords");
        auto* k = new KeywordsMethod{name, {}, std::move(fast), m.attr(name), {}, {}};
        for (const char* kw : keywords)
            k->keywords.push_back(py::reinterpret_borrow<py::object>(intern(kw)));
        py::object doc = k->full.attr("__doc__");
        if (PyUnicode_Check(doc.ptr())) k->doc = doc.cast<std::string>();
        k->def = {
            k->name.c_str(),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_keywords_or_full)),
            METH_FASTCALL | METH_KEYWORDS, k->doc.empty() ? nullptr : k->doc.c_str()};
        py::capsule owner(k, [](void* p) { delete static_cast<KeywordsMethod*>(p); });
        auto fn = py::reinterpret_steal<py::object>(
            PyCFunction_NewEx(&k->def, owner.ptr(), m.attr("__name__").ptr()));
        if (!fn) throw py::error_already_set();
        m.attr(name) = fn;
    }

    ClassBuilder& ClassBuilder::doc(const char* text) {
        ns_["__doc__"] = py::str(text);
        return *this;
    }

    ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
        ns_[name] = std::move(value);
        return *this;
    }

    namespace {
    py::object typed_value(const settings::Setting& s, std::string_view text) {
        if (s.type != settings::Type::text && (text == "none" || text == "None" || text == "NONE"))
            return py::none();
        if (s.type == settings::Type::text && (text.empty() || text == "none")) return py::none();
        const std::string t(text);
        switch (s.type) {
            case settings::Type::whole: return py::int_(std::stoll(t));
            case settings::Type::number: return py::float_(std::stod(t));
            case settings::Type::text: break;
        }
        return py::str(t);
    }
    }  // namespace

    py::object setting_value(std::string_view name, std::string_view text) {
        const std::string err = settings::check(name, text);
        if (!err.empty()) throw py::value_error(err);
        return typed_value(*settings::find(name), text);
    }

    ClassBuilder& ClassBuilder::settings() {
        for (const settings::Setting& s : settings::kTable) {
            if (settings::owner_class(s.owner) != name_) continue;
            ns_[py::str(s.name.data(), s.name.size())] = typed_value(s, s.fallback);
        }
        return *this;
    }

    ClassBuilder& ClassBuilder::setting_row(const settings::Setting& s) {
        ns_[py::str(s.name.data(), s.name.size())] = typed_value(s, s.fallback);
        return *this;
    }

    ClassBuilder& ClassBuilder::property(const char* name, py::object fget, py::object fset,
                                         py::object fdel, py::object doc) {
        ns_[name] = imported("builtins").attr("property")(fget, fset, fdel, doc);
        return *this;
    }

    ClassBuilder& ClassBuilder::property(const Property& p) {
        auto fn = [](const Accessor& a) -> py::object { return a ? a.fn_ : py::none(); };
        return property(p.name, fn(p.get), fn(p.set), fn(p.del),
                        p.doc ? py::object(py::str(p.doc)) : py::object(py::none()));
    }

    ClassBuilder& ClassBuilder::properties(std::initializer_list<Property> table) {
        for (const Property& p : table) property(p);
        return *this;
    }

    ClassBuilder& ClassBuilder::private_property(const char* name, const char* stored,
                                                 bool writable) {
        const std::string stored_name = priv(stored ? stored : name);
        const py::handle key = intern(stored_name.c_str());
        // Not in the namespace: the property alone holds its functions.
        py::object get = stored_getter_method(module_, name, key);
        if (!writable) return property(name, get, py::none(), py::none(), py::none());
        py::cpp_function set(
            [key](py::handle self, py::object value) { py::setattr(self, key, value); },
            py::is_method(module_));
        return property(name, get, set, py::none(), py::none());
    }

    namespace {

    // The classes whose finaliser slot runs their C++ destruction, each
    // with it; classes live as long as the process.
    struct Finaliser {
        PyTypeObject* type;
        std::function<void(py::handle)> fast;
        py::object method;  // the class's `__del__` when the slot was set
    };
    std::vector<Finaliser>& finalisers() {
        // per-process: finalisers of the classes of this process's code
        static auto* all = new std::vector<Finaliser>;  // never destroyed: used until exit
        return *all;
    }

    // What Python's finaliser slot does: `__del__` of the type, called with
    // the current error put aside.  For a type that took this slot over
    // without being registered.
    void python_finaliser(PyObject* self) {
        PyObject* del = _PyType_Lookup(Py_TYPE(self), VK_NAME("__del__").ptr());
        if (!del) return;
        Py_INCREF(del);
        PyObject* res = nullptr;
        if (descrgetfunc get = Py_TYPE(del)->tp_descr_get) {
            PyObject* bound = get(del, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
            if (bound) res = PyObject_CallNoArgs(bound);
            Py_XDECREF(bound);
        } else {
            res = PyObject_CallNoArgs(del);
        }
        if (!res) PyErr_WriteUnraisable(del);
        Py_XDECREF(res);
        Py_DECREF(del);
    }

    void run_finaliser(PyObject* self) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        const Finaliser* f = nullptr;
        for (const Finaliser& each : finalisers())
            if (each.type == Py_TYPE(self)) f = &each;
        if (!f) {
            python_finaliser(self);
        } else if (!guarded([&]() -> PyObject* {
                       f->fast(self);
                       Py_RETURN_NONE;
                   })) {
            PyErr_WriteUnraisable(f->method.ptr());
        } else {
            Py_DECREF(Py_None);
        }
        PyErr_Restore(type, value, trace);
    }

    }  // namespace

    ClassBuilder& ClassBuilder::finaliser(std::function<void(py::handle)> fast) {
        if (!ns_.contains("__del__")) throw std::logic_error("finaliser: no __del__");
        finaliser_ = std::move(fast);
        return *this;
    }

    py::object ClassBuilder::finish(bool bind_in_module) {
        py::object type = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
        py::object cls = type(py::str(name_), bases_, ns_);
        if (finaliser_) {
            auto* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
            // Python's slot, which looks `__del__` up and calls it, gives way.
            if (!t->tp_finalize) throw std::logic_error("finaliser: the class has no finaliser");
            finalisers().push_back({t, std::move(finaliser_), ns_["__del__"]});
            cls.inc_ref();  // held by the table
            t->tp_finalize = &run_finaliser;
        }
        if (bind_in_module) module_.attr(name_.c_str()) = cls;
        return cls;
    }

    py::object make_exception(py::handle module, const char* name, py::object base,
                              const char* doc) {
        if (base.is_none()) base = py::reinterpret_borrow<py::object>(PyExc_Exception);
        ClassBuilder b(module, name, base);
        if (doc) b.doc(doc);
        return b.finish();
    }

    void raise(py::handle cls, py::tuple args) {
        py::object inst = cls(*args);
        // Raised as what the class made: OSError(errno, ...) makes a
        // PermissionError and the like, which the error then names.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(inst.ptr())), inst.ptr());
        throw py::error_already_set();
    }

    void raise_errno(const std::string& what) {
        const int e = errno;
        raise(PyExc_OSError, py::make_tuple(e, std::string(std::strerror(e)) + ": " + what));
    }

    void raise_format(PyObject * cls, const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        PyErr_FormatV(cls, fmt, args);
        va_end(args);
        throw py::error_already_set();
    }

    py::object call_base_init(py::handle base, py::handle self) {
        PyObject* init = PyObject_GetAttr(base.ptr(), VK_NAME("__init__").ptr());
        if (!init) throw py::error_already_set();
        PyObject* r = PyObject_CallOneArg(init, self.ptr());
        Py_DECREF(init);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }

    py::object call_base_init(py::handle base, py::handle self, py::args args, py::kwargs kwargs) {
        return base.attr("__init__")(self, *args, **kwargs);
    }

    py::str pformat(py::handle fmt, py::handle args) {
        PyObject* r = PyUnicode_Format(fmt.ptr(), args.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(r);
    }

    bool run_module_body(const char* module_name, const char* file, int line,
                         const std::function<void()>& body) {
        const std::string entry = std::string("init ") + module_name;
        try {
            body();
            return true;
        } catch (py::error_already_set& e) {
            e.restore();
        } catch (const std::exception&) {
            // becomes the ImportError below unless a Python error is set
        }
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, entry.c_str());
        // Adds a frame named after the module body to the error's trace.
        _PyTraceback_Add(entry.c_str(), file, line);
        return false;
    }

    // ---- translation ----

    py::object tr(py::handle text) {
        PyObject* builtins = PyEval_GetBuiltins();  // borrowed
        PyObject* fn =
            builtins ? PyDict_GetItemWithError(builtins, VK_NAME("_").ptr()) : nullptr;  // borrowed
        if (!fn) {
            PyErr_Clear();  // as the look-up by a C text: a failed look-up finds nothing
            return py::reinterpret_borrow<py::object>(text);
        }
        return py::reinterpret_borrow<py::object>(fn)(text);
    }

    py::object tr(const char* text) { return tr(py::str(text)); }

    py::object Translated::get() const {
        PyObject* builtins = PyEval_GetBuiltins();  // borrowed
        PyObject* fn =
            builtins ? PyDict_GetItemWithError(builtins, VK_NAME("_").ptr()) : nullptr;  // borrowed
        if (!fn) PyErr_Clear();
        if (result_ && fn == fn_.ptr()) return result_;
        // The answer first: a failing translation keeps nothing.
        result_ = fn ? py::reinterpret_borrow<py::object>(fn)(py::str(text_)) : py::str(text_);
        fn_ = fn ? py::reinterpret_borrow<py::object>(fn) : py::object();
        return result_;
    }

    // ---- logging ----

    Logger::Logger(const std::string& name) { obj_ = imported("logging").attr("getLogger")(name); }

    bool Logger::enabled(int lvl) const {
        if (!obj_) return false;
        // Asked several times per request on hot paths.  logging's own test
        // answers from the logger's cache of levels (which logging empties
        // whenever a level changes); it is read here directly, sparing the
        // call of a Python function, as long as the logger uses that test
        // unchanged.  Anything else asks the logger itself.  The function's
        // identity is a constant of the process (a documented exception to
        // the module-state rule: the toolkit has no module of its own).
        static PyObject* plain_test = [] {
            py::object f = imported("logging").attr("Logger").attr("__dict__")["isEnabledFor"];
            return f.release().ptr();
        }();
        // The instance's own `disabled` and `_cache` are read from its dict
        // when no data descriptor of its class stands for either name (as
        // for logging's own classes): that is what the attribute look-ups
        // would find, without making a reference to the dict or a bound
        // method.
        PyObject* o = obj_.ptr();
        PyTypeObject* t = Py_TYPE(o);
        auto plain = [t](py::handle name) {
            PyObject* d = _PyType_Lookup(t, name.ptr());  // borrowed
            return !d || !Py_TYPE(d)->tp_descr_set;
        };
        // The class is looked at again only when it has changed since.
        bool plain_class = plain_version_ != 0 &&
                           PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) &&
                           t->tp_version_tag == plain_version_;
        if (!plain_class && _PyType_Lookup(t, VK_NAME("isEnabledFor").ptr()) == plain_test &&
            plain(VK_NAME("disabled")) && plain(VK_NAME("_cache"))) {
            plain_class = true;
            // _PyType_Lookup has given the class its version, if it can have one.
            if (PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG))
                plain_version_ = t->tp_version_tag;
        }
        if (plain_class) {
            PyObject** dp = _PyObject_GetDictPtr(o);
            PyObject* own = dp ? *dp : nullptr;  // borrowed
            if (own && PyDict_CheckExact(own) &&
                !PyDict_GetItemWithError(own, VK_NAME("isEnabledFor").ptr()) && !PyErr_Occurred()) {
                PyObject* off = PyDict_GetItemWithError(own, VK_NAME("disabled").ptr());
                PyObject* cache =
                    off ? PyDict_GetItemWithError(own, VK_NAME("_cache").ptr()) : nullptr;
                if (off && cache && PyDict_CheckExact(cache)) {
                    if (off != Py_False && truthy(off)) return false;
                    py::int_ key(lvl);
                    PyObject* hit = PyDict_GetItemWithError(cache, key.ptr());  // borrowed
                    if (hit) return hit == Py_True || (hit != Py_False && truthy(hit));
                }
            }
            if (PyErr_Occurred()) PyErr_Clear();
        }
        return truthy(obj_.attr(VK_NAME("isEnabledFor"))(lvl));
    }

    void Logger::set_level(int lvl) const { obj_.attr("setLevel")(lvl); }

    const LineSink* line_sink() {
        // Found once per module and kept: the writer lives as long as the
        // process (a documented exception to the module-state rule, as the
        // identity of isEnabledFor above); until then looked for on each
        // line, which costs a look-up in sys.modules and one attribute.
        static const LineSink* found = nullptr;
        if (found) return found;
        PyObject* logging = PyImport_GetModule(VK_NAME("logging").ptr());
        if (!logging) {
            PyErr_Clear();
            return nullptr;
        }
        PyObject* cap = PyObject_GetAttr(logging, VK_NAME("_vk_line_sink").ptr());
        Py_DECREF(logging);
        if (!cap) {
            PyErr_Clear();
            return nullptr;
        }
        auto* s = static_cast<const LineSink*>(PyCapsule_GetPointer(cap, "vk.line_sink"));
        Py_DECREF(cap);
        if (!s) {
            PyErr_Clear();
            return nullptr;
        }
        if (s->version == 1) found = s;
        return found;
    }

    py::object Logger::exc_info(const py::error_already_set& err) {
        auto part = [](py::handle h) {
            return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none());
        };
        return py::make_tuple(part(err.type()), part(err.value()), part(err.trace()));
    }

}  // namespace )
