// Internal interface between the source files of velkorn_baseobj.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "vk/module.h"

namespace vkb __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Module-wide objects, looked up once at import and kept for the life of
    // the process (released handles: never destroyed after interpreter end).
    // Standard-library objects that the profile code calls (profile.cpp).
    struct ProfileStd {
        py::handle abspath, isfile, isdir, exists, join, dirname, basename, listdir, config_parser,
            b64decode, time_cls, getlocale, localeconv, uuid_cls, guid_re, int_cls;
    };
    struct Module {
        ProfileStd profile_std;   // set by init_profile_std()
        py::handle module;        // velkorn_baseobj itself
        py::handle base_con;      // VelkornBaseCon
        py::handle ini_object;    // VelkornINIObject
        py::handle ordered_dict;  // kvqOrderedDict
        // per-process: read from the installation's key file at import, the same in every process
        std::string own_key;  // the module's own scrambling key (gpl edition)
    };
    inline Module& mod() { return vk::module_state<Module>(); }

    // Looks up the objects of mod().profile_std (at import, before the classes).
    void init_profile_std();

    // Class builders, called by the module body in the order of the classes.
    void init_ordered_dict(py::module_ & m);
    void init_base_object(py::module_ & m);
    void init_base_con(py::module_ & m, py::object log, py::str mypath, py::object kvqpath);
    void init_connections(py::module_ & m);
    void init_ini_object(py::module_ & m);

    // Methods of VelkornBaseCon that live in their own files.
    py::object read_ini(py::object self, py::object inifile);

    // Scrambling (scramble.cpp).
    py::object scramble(const std::string& key, py::handle text);
    // Returns None (after logging `what` on `logger`) when the bytes do not decode.
    py::object unscramble(const std::string& key, py::handle text, py::handle logger,
                          const char* what);
    // The key text of the key module `velkorn_base`, read at every call.
    std::string global_key();

    // Reads the file `path` (code page 1252) into the ConfigParser `cfg`; the
    // file is closed also when reading fails.
    void read_cp1252(py::handle cfg, py::handle path);

    // Windows-style environment expansion (%NAME%, $NAME, ${NAME}).
    py::object expandvars(py::handle text);

}  // namespace )
