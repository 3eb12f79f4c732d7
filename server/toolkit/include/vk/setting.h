// The typed read of a setting (vk/settings.h): `vk::setting(carrier, key)`
// with the row's handle, `vk::setting(self, vk::settings::max_clients)`.
//
// Rules:
// - The carrier is the owning class or one of its objects (the server
//   object for a "server" setting); the read is the attribute of the row's
//   name on it, so a value a test sets on the class or the instance, or
//   that --set put there (velkorn_server.apply_settings), is the one read.
// - A carrier without the attribute, or with None, gives the row's default;
//   a "none" default of a number reads as NaN (`std::isnan`: derive it).
// - A whole number reads as long long, a number as double, a text as the
//   Python object (None or str).  No other code spells a setting's name.
#pragma once

#include <pybind11/pybind11.h>

#include <charconv>
#include <cstddef>
#include <limits>

#include "vk/pyutil.h"
#include "vk/settings.h"

namespace vk __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // The interned name of a row: the class attribute that carries its value.
    inline py::handle setting_name(const settings::Setting& s) {
        // per-process: the interned names of the table's rows, made once from constants
        static py::handle names[settings::kCount];
        const std::size_t i = static_cast<std::size_t>(&s - settings::kTable);
        if (!names[i]) names[i] = intern(s.name.data());
        return names[i];
    }
    template <settings::Type T>
    py::handle setting_name(settings::Key<T> k) {
        return setting_name(k.row());
    }

    // The row's default as a number (NaN for "none").
    inline double setting_default(const settings::Setting& s) {
        double v = std::numeric_limits<double>::quiet_NaN();
        std::from_chars(s.fallback.data(), s.fallback.data() + s.fallback.size(), v);
        return v;
    }

    // The carrier's value of the row as Python holds it (None when it has none).
    inline py::object setting_object(py::handle carrier, const settings::Setting& s) {
        return py::getattr(carrier, setting_name(s), py::none());
    }

    // A whole number or number row's value as a double, whatever its type:
    // for a loop over an owner's rows (the connector's engine).
    inline double setting_number(py::handle carrier, const settings::Setting& s) {
        py::object v = setting_object(carrier, s);
        return v.is_none() ? setting_default(s) : v.cast<double>();
    }

    inline long long setting(py::handle carrier, settings::Key<settings::Type::whole> k) {
        py::object v = setting_object(carrier, k.row());
        if (v.is_none()) return static_cast<long long>(setting_default(k.row()));
        return PyLong_Check(v.ptr()) ? v.cast<long long>()
                                     : static_cast<long long>(v.cast<double>());
    }

    inline double setting(py::handle carrier, settings::Key<settings::Type::number> k) {
        py::object v = setting_object(carrier, k.row());
        return v.is_none() ? setting_default(k.row()) : v.cast<double>();
    }

    inline py::object setting(py::handle carrier, settings::Key<settings::Type::text> k) {
        return setting_object(carrier, k.row());
    }

    // The carrier's value as Python holds it, for a value handed on to Python
    // unchanged (a test's 0.5 s for a row of whole seconds stays 0.5); the
    // row's default, typed, when the carrier has none.
    template <settings::Type T>
    py::object setting_value(py::handle carrier, settings::Key<T> k) {
        py::object v = setting_object(carrier, k.row());
        if (!v.is_none()) return v;
        if constexpr (T == settings::Type::whole)
            return py::int_(setting(carrier, k));
        else if constexpr (T == settings::Type::number)
            return py::float_(setting(carrier, k));
        else
            return v;
    }

}  // namespace )
