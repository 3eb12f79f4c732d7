// velkorn_baseobj: base object, profile object, profile set and scripts.ini
// view.  Importing the module sets the process locale to the user's.

#include <Python.h>

#include "baseobj.h"
#include "vk/module.h"

namespace vkb {

py::object expandvars(py::handle text) {
    // The %NAME%, $NAME and ${NAME} forms profile files are written with.
    const py::object f = vk::imported("ntpath").attr(VK_NAME("expandvars"));
    return f(text);
}

void read_cp1252(py::handle cfg, py::handle path) {
    const py::object open = vk::imported("builtins").attr(VK_NAME("open"));
    py::object f = open(path, py::arg("encoding") = "cp1252");
    try {
        cfg.attr("read_file")(f, path);
    } catch (py::error_already_set&) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

namespace {

// The folder of the running server program.
py::str program_folder(const py::module_& os, const py::module_& sys) {
    py::object path = os.attr("path");
    py::object folder;
    if (py::object(sys.attr("platform")).equal(py::str("win32")))
        folder = path.attr("dirname")(path.attr("abspath")(sys.attr("argv")[py::int_(0)]));
    else
        folder = os.attr("getcwd")();
    // No short names here; the folder must exist.
    if (!path.attr("isdir")(folder).cast<bool>()) {
        PyErr_SetObject(PyExc_FileNotFoundError, folder.ptr());
        throw py::error_already_set();
    }
    if (path.attr("basename")(folder).equal(py::str("kvqServer36")))
        folder = path.attr("dirname")(folder);
    return folder;
}

}  // namespace
}  // namespace vkb

VK_MODULE(velkorn_baseobj, m) {
    using namespace vkb;
    mod().module = m.ptr();
    vk::bind_modules(m, {"os", "sys", "locale", "codecs", "configparser", "logging", "re", "uuid",
                         "datetime", "collections", "base64", "dpapi"});
    init_profile_std();

    // Key module: the optional enterprise one, else the installation's.
    py::object key_module;
    try {
        key_module = vk::imported("velkorn_enterprise");
    } catch (py::error_already_set& e) {
        vk::recover(e);
        key_module = vk::imported("velkorn_core");
    }
    m.attr("velkorn_base") = key_module;
    // The module's own key (gpl edition) is the installation's key.
    mod().own_key = vk::imported("velkorn_core").attr("GLOBALKEY").cast<std::string>();

    vk::copy_public(m, vk::imported("velkorn_history"));
    vk::copy_public(m, vk::imported("velkorn_errors"));
    m.attr("__version__") = vk::version;

    py::module_ os = m.attr("os"), sys = m.attr("sys");
    init_ordered_dict(m);
    init_base_object(m);

    py::object log = vk::class_logger("Main.VelkornBaseCon");
    py::str mypath = program_folder(os, sys);
    py::object kvqpath = vk::install_folder(mypath);
    py::module_ locale = m.attr("locale");
    locale.attr("setlocale")(locale.attr("LC_ALL"), "");
    init_base_con(m, log, mypath, kvqpath);
    init_connections(m);
    init_ini_object(m);
}
