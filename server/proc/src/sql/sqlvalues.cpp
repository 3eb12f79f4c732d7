// Conversions between column values and Python values (rules in
// sqlvalues.h).
#include "sql/sqlvalues.h"
#include "vk/module.h"

#include <Python.h>
#include <datetime.h>

namespace vkp {

namespace {
// per-process: set at import
py::handle g_decimal;  // decimal.Decimal, kept for the process's life
}  // namespace

Codec codec_of(const std::string& charset) {
    Codec c;
    if (charset.rfind("utf8", 0) == 0) return c;
    c.utf8 = false;
    c.name = charset == "latin1" ? "cp1252" : charset;
    return c;
}

void init_sql_values() {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    g_decimal = py::object(vk::imported("decimal").attr("Decimal")).release();
}

py::object to_py(const vksql::Value& v, const Codec& codec) {
    using vksql::Kind;
    PyObject* o = nullptr;
    switch (v.kind()) {
        case Kind::Null: return py::none();
        case Kind::Int: o = PyLong_FromLongLong(v.as_int()); break;
        case Kind::UInt: o = PyLong_FromUnsignedLongLong(v.as_uint()); break;
        case Kind::Float: o = PyFloat_FromDouble(v.as_double()); break;
        case Kind::Decimal: return g_decimal(py::str(v.str()));
        case Kind::Text:
            o = codec.utf8 ? PyUnicode_DecodeUTF8(v.str().data(), v.str().size(), "strict")
                           : PyUnicode_Decode(v.str().data(), v.str().size(), codec.name.c_str(),
                                              "replace");
            break;
        case Kind::Bytes: o = PyBytes_FromStringAndSize(v.str().data(), v.str().size()); break;
        case Kind::Date: o = PyDate_FromDate(v.dt().year, v.dt().month, v.dt().day); break;
        case Kind::DateTime: {
            const auto& t = v.dt();
            o = PyDateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                           static_cast<int>(t.microsecond));
            break;
        }
        case Kind::Time: {
            const auto& t = v.dt();
            long long secs = static_cast<long long>(t.hour) * 3600 + t.minute * 60 + t.second;
            long long us = static_cast<long long>(t.microsecond);
            if (t.negative) {
                secs = -secs;
                us = -us;
            }
            o = PyDelta_FromDSU(0, static_cast<int>(secs), static_cast<int>(us));
            break;
        }
        case Kind::Set: {
            // a SET column reads as the set of its member names
            py::set s;
            const std::string& j = v.str();
            std::size_t start = 0;
            while (start <= j.size()) {
                auto comma = j.find(',', start);
                if (comma == std::string::npos) comma = j.size();
                if (comma > start) {
                    vksql::Value part = vksql::Value::text(j.substr(start, comma - start));
                    s.add(to_py(part, codec));
                }
                start = comma + 1;
            }
            return s;
        }
    }
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

vksql::Value from_py(py::handle h, const Codec& codec) {
    PyObject* o = h.ptr();
    if (o == Py_None) return vksql::Value();
    if (PyBool_Check(o)) return vksql::Value(o == Py_True);
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            return vksql::Value(v);
        }
        unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (PyErr_Occurred()) throw py::error_already_set();
        return vksql::Value(u);
    }
    if (PyFloat_Check(o)) return vksql::Value(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_Check(o)) {
        if (codec.utf8) {
            Py_ssize_t n = 0;
            const char* s = PyUnicode_AsUTF8AndSize(o, &n);
            if (!s) throw py::error_already_set();
            return vksql::Value(std::string(s, n));
        }
        py::object b = py::reinterpret_steal<py::object>(
            PyUnicode_AsEncodedString(o, codec.name.c_str(), "replace"));
        if (!b) throw py::error_already_set();
        return vksql::Value(std::string(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr())));
    }
    if (PyBytes_Check(o))
        return vksql::Value::bytes(std::string(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o)));
    if (PyByteArray_Check(o) || PyMemoryView_Check(o))
        return vksql::Value::bytes(
            py::bytes(py::reinterpret_borrow<py::object>(h)).cast<std::string>());
    if (PyDateTime_Check(o)) {
        vksql::DateTime t{PyDateTime_GET_YEAR(o),
                          PyDateTime_GET_MONTH(o),
                          PyDateTime_GET_DAY(o),
                          PyDateTime_DATE_GET_HOUR(o),
                          PyDateTime_DATE_GET_MINUTE(o),
                          PyDateTime_DATE_GET_SECOND(o),
                          static_cast<unsigned long>(PyDateTime_DATE_GET_MICROSECOND(o))};
        return vksql::Value::datetime(t);
    }
    if (PyDate_Check(o))
        return vksql::Value::date(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o),
                                  PyDateTime_GET_DAY(o));
    if (PyTime_Check(o)) {
        vksql::DateTime t{0,
                          0,
                          0,
                          PyDateTime_TIME_GET_HOUR(o),
                          PyDateTime_TIME_GET_MINUTE(o),
                          PyDateTime_TIME_GET_SECOND(o),
                          static_cast<unsigned long>(PyDateTime_TIME_GET_MICROSECOND(o))};
        return vksql::Value::time(t);
    }
    if (PyDelta_Check(o)) {
        long long total_us = (static_cast<long long>(PyDateTime_DELTA_GET_DAYS(o)) * 86400 +
                              PyDateTime_DELTA_GET_SECONDS(o)) *
                                 1000000LL +
                             PyDateTime_DELTA_GET_MICROSECONDS(o);
        vksql::DateTime t;
        if (total_us < 0) {
            t.negative = true;
            total_us = -total_us;
        }
        long long secs = total_us / 1000000;
        t.microsecond = static_cast<unsigned long>(total_us % 1000000);
        t.hour = static_cast<int>(secs / 3600);
        t.minute = static_cast<int>((secs / 60) % 60);
        t.second = static_cast<int>(secs % 60);
        return vksql::Value::time(t);
    }
    if (py::isinstance(h, g_decimal)) return vksql::Value::decimal(py::str(h).cast<std::string>());
    if (PyAnySet_Check(o) || PyList_Check(o) || PyTuple_Check(o)) {
        // members of a SET column, joined as the server writes them
        std::string joined;
        for (py::handle item : h) {
            if (!PyUnicode_Check(item.ptr()))
                vk::raise_with(PyExc_TypeError, "only texts can be joined into a SET value");
            if (!joined.empty()) joined += ',';
            joined += from_py(item, codec).str();
        }
        return vksql::Value::set(joined);
    }
    vk::raise_with(PyExc_TypeError,
                   std::string("unsupported parameter type: ") + Py_TYPE(o)->tp_name);
}

vksql::Params to_params(py::handle params, const Codec& codec) {
    vksql::Params out;
    if (!params || params.is_none()) return out;
    py::dict d = py::reinterpret_borrow<py::dict>(params);
    out.reserve(d.size());
    for (auto [k, v] : d) {
        std::string key = py::isinstance<py::str>(k) ? k.cast<std::string>()
                          : py::hasattr(k, "name")   ? k.attr("name").cast<std::string>()
                                                     : py::str(k).cast<std::string>();
        out.emplace_back(std::move(key), from_py(v, codec));
    }
    return out;
}

}  // namespace vkp
