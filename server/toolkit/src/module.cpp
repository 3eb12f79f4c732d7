#include "vk/module.h"

#include "byaddress.h"

#include <string>
#include <string_view>
#include <unordered_map>

namespace vk __attribute__((visibility("hidden"))) {

    py::object imported(const char* name) {
        // Touched with the GIL held only; the modules are never released, as
        // sys.modules keeps them for the life of the process anyway.
        // Looked up by a view of the name, so a hit makes no text of its own.
        struct Hash {
            using is_transparent = void;
            size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
        };
        // per-process: imported modules, kept for the process's life
        static auto* cache =
            new std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>>();
        static auto* front = new ByAddress<256>();
        if (PyObject* hit = front->find(name)) return py::reinterpret_borrow<py::object>(hit);
        auto it = cache->find(std::string_view(name));
        if (it == cache->end()) {
            PyObject* m = PyImport_ImportModule(name);
            if (!m) throw py::error_already_set();
            it = cache->emplace(name, m).first;
        }
        front->put(name, it->first.c_str(), it->second);
        return py::reinterpret_borrow<py::object>(it->second);
    }

    void bind_modules(py::module_ & m, std::initializer_list<const char*> names) {
        for (const char* name : names) m.attr(name) = imported(name);
    }

    void copy_public(py::module_ & m, py::handle source) {
        py::object names = py::getattr(source, "__all__", py::none());
        if (names.is_none()) names = imported("builtins").attr("dir")(source);
        for (py::handle n : names) {
            py::str name = py::reinterpret_borrow<py::str>(n);
            std::string s = name;
            if (!s.empty() && s[0] == '_' && !py::hasattr(source, "__all__")) continue;
            m.attr(name) = source.attr(name);
        }
    }

    py::object install_folder(py::object fallback) {
        // Read for every check-out folder and path check: names interned.
        py::object environ = imported("os").attr(VK_NAME("environ"));
        py::object v = environ.attr(VK_NAME("get"))(VK_NAME("velkorn-archiv"));
        return v.is_none() ? fallback : v;
    }

    py::object class_logger(const char* name, int lvl) {
        py::object log = imported("logging").attr("getLogger")(name);
        if (lvl != level::INHERIT) log.attr("setLevel")(lvl);
        return log;
    }

}  // namespace )
