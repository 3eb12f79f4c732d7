// Scrambling of profile values: the byte form of a text (one byte per
// character, or 0xFF 0xFE and UTF-16LE when a character lies above U+00FF)
// combined by exclusive-or with a hexadecimal key, written as hexadecimal
// text.  Runs for every login (session ids), so the byte work is done here
// rather than through Python objects.

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "baseobj.h"
#include "velkorn/globalkey.h"
#include "vk/log.h"
#include "vk/pyclass.h"

namespace vkb {

namespace {

int hexval(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

// The key bytes, one per pair of digits.  The key text is a secret: no
// error text shows it.
std::vector<uint8_t> key_bytes(const std::string& key) {
    auto bad = [] {
        vk::raise_with(PyExc_ValueError,
                       "the scrambling key must be an even number of hexadecimal digits");
    };
    if (key.empty() || key.size() % 2) bad();
    std::vector<uint8_t> out;
    out.reserve(key.size() / 2);
    for (size_t i = 0; i < key.size(); i += 2) {
        int hi = hexval((unsigned char)key[i]), lo = hexval((unsigned char)key[i + 1]);
        if (hi < 0 || lo < 0) bad();
        out.push_back(uint8_t(hi * 16 + lo));
    }
    return out;
}

// Raises the codec's own error for a text that UTF-16 cannot encode.
[[noreturn]] void raise_utf16_error(py::handle text) {
    PyObject* r = PyUnicode_AsEncodedString(text.ptr(), "utf-16-le", "strict");
    Py_XDECREF(r);
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_UnicodeEncodeError, "text cannot be encoded as UTF-16");
    throw py::error_already_set();
}

// Decodes the buffer strictly; null (without a Python error) when it does
// not decode.
PyObject* decode(const std::vector<uint8_t>& buf) {
    if (buf.size() >= 2 && buf[0] == 0xFF && buf[1] == 0xFE) {
        int byteorder = -1;  // little-endian, no byte-order mark expected
        PyObject* r = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(buf.data()) + 2,
                                            Py_ssize_t(buf.size() - 2), "strict", &byteorder);
        if (!r && PyErr_ExceptionMatches(PyExc_UnicodeError)) PyErr_Clear();
        return r;
    }
    std::u16string out(buf.size(), u'\0');
    for (size_t i = 0; i < buf.size(); ++i) {
        const int c = velkorn::cp1252_to_unicode(buf[i]);
        if (c < 0) return nullptr;
        out[i] = char16_t(c);
    }
    return PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, out.data(), Py_ssize_t(out.size()));
}

}  // namespace

std::string global_key() {
    py::object key = mod().module.attr("velkorn_base").attr("GLOBALKEY");
    if (!PyUnicode_Check(key.ptr())) {
        vk::raise_with(PyExc_TypeError, "GLOBALKEY must be a text");
    }
    return key.cast<std::string>();
}

py::object scramble(const std::string& keytext, py::handle text) {
    const std::vector<uint8_t> key = key_bytes(keytext);
    if (!PyUnicode_Check(text.ptr())) {
        vk::raise_format(PyExc_AttributeError, "'%.100s' object has no attribute 'encode'",
                         Py_TYPE(text.ptr())->tp_name);
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());

    // Byte form: single bytes while every character fits, else marked UTF-16LE.
    std::vector<uint8_t> form;
    bool wide = false;
    if (kind != PyUnicode_1BYTE_KIND) {
        for (Py_ssize_t i = 0; i < n && !wide; ++i) wide = PyUnicode_READ(kind, data, i) > 0xFF;
    }
    if (!wide) {
        form.resize(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) form[size_t(i)] = uint8_t(PyUnicode_READ(kind, data, i));
    } else {
        form.reserve(size_t(2 + 4 * n));
        form.push_back(0xFF);
        form.push_back(0xFE);
        auto unit = [&form](uint32_t u) {
            form.push_back(uint8_t(u & 0xFF));
            form.push_back(uint8_t(u >> 8));
        };
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c >= 0xD800 && c <= 0xDFFF) raise_utf16_error(text);  // unpaired surrogate
            if (c > 0xFFFF) {
                c -= 0x10000;
                unit(0xD800 + (c >> 10));
                unit(0xDC00 + (c & 0x3FF));
            } else {
                unit(c);
            }
        }
    }

    static const char digits[] = "0123456789ABCDEF";
    PyObject* out = PyUnicode_New(Py_ssize_t(form.size() * 2), 127);
    if (!out) throw py::error_already_set();
    auto* p = static_cast<char*>(PyUnicode_DATA(out));
    const size_t kl = key.size();
    for (size_t j = 0; j < form.size(); ++j) {
        uint8_t v = form[j] ^ key[j % kl];
        p[2 * j] = digits[v >> 4];
        p[2 * j + 1] = digits[v & 15];
    }
    return py::reinterpret_steal<py::object>(out);
}

py::object unscramble(const std::string& keytext, py::handle text, py::handle owner,
                      const char* what) {
    const std::vector<uint8_t> key = key_bytes(keytext);
    if (!PyUnicode_Check(text.ptr())) {
        vk::raise_format(PyExc_TypeError, "object of type '%.100s' has no len()",
                         Py_TYPE(text.ptr())->tp_name);
    }
    const Py_ssize_t len = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    const size_t n = size_t(len / 2);  // a last odd digit is ignored
    const size_t kl = key.size();
    std::vector<uint8_t> buf(n);
    for (size_t i = 0; i < n; ++i) {
        int hi = hexval(PyUnicode_READ(kind, data, Py_ssize_t(2 * i)));
        int lo = hexval(PyUnicode_READ(kind, data, Py_ssize_t(2 * i + 1)));
        long v;
        if (hi >= 0 && lo >= 0) {
            v = hi * 16 + lo;
        } else {
            // Anything but two hexadecimal digits goes through int(pair, 16),
            // so that the error (or the odd accepted form) is Python's own.
            py::object pair = py::reinterpret_steal<py::object>(
                PyUnicode_Substring(text.ptr(), Py_ssize_t(2 * i), Py_ssize_t(2 * i + 2)));
            if (!pair) throw py::error_already_set();
            PyObject* num = PyLong_FromUnicodeObject(pair.ptr(), 16);
            if (!num) throw py::error_already_set();
            v = PyLong_AsLong(num);
            Py_DECREF(num);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        }
        long x = v ^ long(key[i % kl]);
        if (x < 0 || x > 255) {
            vk::raise_with(PyExc_ValueError, "byte must be in range(0, 256)");
        }
        buf[i] = uint8_t(x);
    }
    PyObject* r = decode(buf);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (PyErr_Occurred()) throw py::error_already_set();
    // Neither the value nor the key goes into the message.
    vk::Logger(py::getattr(owner, "log")).error(what);
    return py::none();
}

}  // namespace vkb
