// The grid-field library of the server object.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <dlfcn.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "options.h"

namespace launcher {

namespace py = pybind11;

// The grid-field library: the server object's grid-field function and its
// reload, over the library's plain C exports (texts as UTF-16).  Calls run
// with the GIL released and one at a time; the returned text is copied
// before the next call may replace it.
class GridLibrary {
public:
    ~GridLibrary() {
        if (handle_) ::dlclose(handle_);
    }
    // The error text, or empty when loaded.
    std::string open(const std::string& path) {
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) return ::dlerror();
        bool ok = sym(init_, "InitializeDXLibrary") && sym(fini_, "FinalizeDXLibrary") &&
                  sym(connect_, "ConnectDB") && sym(disconnect_, "DisconnectDB") &&
                  sym(load_, "LoadGridfields") && sym(value_, "GetValue");
        if (!ok) {
            ::dlclose(handle_);
            handle_ = nullptr;
            return "missing export in " + path;
        }
        return {};
    }
    bool loaded() const { return handle_ != nullptr; }
    void initialize() { init_(); }
    void finalize() { fini_(); }
    int connect(const std::u16string& names) {
        std::lock_guard lk(mu_);
        return connect_(names.c_str());
    }
    int disconnect() {
        std::lock_guard lk(mu_);
        return disconnect_();
    }
    void load() {
        std::lock_guard lk(mu_);
        load_();
    }
    std::u16string value(const std::u16string& profile, int32_t id, const std::u16string& text) {
        std::lock_guard lk(mu_);
        const char16_t* r = value_(profile.c_str(), id, text.c_str());
        return r ? std::u16string(r) : text;
    }

private:
    template <class F>
    bool sym(F& f, const char* name) {
        f = reinterpret_cast<F>(::dlsym(handle_, name));
        return f != nullptr;
    }
    void* handle_ = nullptr;
    std::mutex mu_;
    void (*init_)() = nullptr;
    void (*fini_)() = nullptr;
    int32_t (*connect_)(const char16_t*) = nullptr;
    int32_t (*disconnect_)() = nullptr;
    void (*load_)() = nullptr;
    const char16_t* (*value_)(const char16_t*, int32_t, const char16_t*) = nullptr;
};

// The grid-field library (the option's path, else beside the program or
// installed), opened and connected to the profiles; its value and reload
// functions on the server object.  A library that does not load is logged,
// by the first server process only (it is the same in every one).
void attach_grid_library(const Options& o, GridLibrary& grid, py::object srv, py::object log);

}  // namespace launcher
