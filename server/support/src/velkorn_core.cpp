// velkorn_core: the key of the profile-value scrambling (GLOBALKEY).
//
// The key is an installation setting: a key file that only the service
// account can read, holding the 30 lower-case hexadecimal characters
// (surrounding white space is ignored).  Its place:
//   - the path in the environment variable VELKORN_GLOBALKEY_FILE, else
//   - <velkorn-archiv>/etc/globalkey when the installation folder is known.
// Without a key file the built-in key applies, so profiles written with it
// keep reading.  A key file that is there but cannot be read or does not
// hold a well-formed key stops the import: scrambling with any other key
// would silently corrupt the stored credentials.

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vk/log.h"
#include "vk/pyclass.h"

namespace py = pybind11;

namespace {

constexpr const char* kBuiltinKey = "3f8a1c9e07d2b64a5e19c73d0b8f26";
constexpr size_t kKeyLength = 30;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool well_formed(const std::string& key) {
    if (key.size() != kKeyLength) return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

[[noreturn]] void fail(const std::string& text) {
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw py::error_already_set();
}

// The key from `path`; false when the file does not exist.
bool read_key_file(const std::string& path, std::string& key) {
    std::string data;
    int err = 0;
    {
        py::gil_scoped_release nogil;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) {
            err = errno;
        } else {
            char buf[256];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < 4096)
                data.append(buf, n);
            if (std::ferror(f)) err = errno ? errno : EIO;
            std::fclose(f);
        }
    }
    if (err == ENOENT || err == ENOTDIR) return false;
    if (err)
        fail("velkorn_core: the key file " + path + " cannot be read: " + std::strerror(err));
    const char* ws = " \t\r\n\f\v";
    size_t b = data.find_first_not_of(ws);
    size_t e = data.find_last_not_of(ws);
    key = b == std::string::npos ? std::string() : data.substr(b, e - b + 1);
    // The content is a secret: the message never shows it.
    if (!well_formed(key))
        fail("velkorn_core: the key file " + path +
             " does not hold a key of 30 lower-case hexadecimal characters");
    return true;
}

}  // namespace

VK_MODULE(velkorn_core, m) {
    m.doc() = "Schlüssel der Verschleierung von Profilwerten (GLOBALKEY).";
    std::string path = env("VELKORN_GLOBALKEY_FILE");
    const bool named = !path.empty();
    if (!named) {
        std::string inst = env("velkorn-archiv");
        if (!inst.empty()) {
            while (inst.size() > 1 && inst.back() == '/') inst.pop_back();
            path = inst + "/etc/globalkey";
        }
    }
    std::string key = kBuiltinKey;
    if (!path.empty()) {
        std::string from_file;
        if (read_key_file(path, from_file)) {
            key = from_file;
        } else if (named) {
            vk::Logger("Main.velkorn_core")
                .warning("Die Schlüsseldatei %s fehlt, der eingebaute Schlüssel wird verwendet",
                         path);
        }
    }
    m.attr("GLOBALKEY") = py::str(key);
}
