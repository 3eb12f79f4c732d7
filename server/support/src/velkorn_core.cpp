// velkorn_core: the key of the profile-value scrambling (GLOBALKEY).
//
// The key is an installation setting, read by the same rule as the client
// programs read it (velkorn/globalkey.h): a key file that only the service
// account can read, holding the 30 lower-case hexadecimal characters
// (surrounding white space is ignored).  Its place:
//   - the path in the environment variable VELKORN_GLOBALKEY_FILE, else
//   - <velkorn-archiv>/etc/globalkey when the installation folder is known.
// Without a key file the built-in key applies, so profiles written with it
// keep reading.  A key file that is there but cannot be read or does not
// hold a well-formed key stops the import: scrambling with any other key
// would silently corrupt the stored credentials.

#include <pybind11/pybind11.h>

#include "velkorn/globalkey.h"
#include "vk/log.h"
#include "vk/module.h"
#include "vk/pyclass.h"

namespace py = pybind11;

VK_MODULE(velkorn_core, m) {
    m.doc() = "Schlüssel der Verschleierung von Profilwerten (GLOBALKEY).";
    velkorn::GlobalKey key;
    try {
        py::gil_scoped_release nogil;
        key = velkorn::load_global_key();
    } catch (const velkorn::KeyFileError& e) {
        vk::raise_with(PyExc_ValueError, (std::string("velkorn_core: ") + e.what()));
    }
    if (!key.missing.empty())
        vk::Logger("Main.velkorn_core")
            .warning("Die Schlüsseldatei %s fehlt, der eingebaute Schlüssel wird verwendet",
                     key.missing);
    m.attr("GLOBALKEY") = py::str(key.key);
}
