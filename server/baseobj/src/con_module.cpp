// velkorn_con: the plain profile and profile-set classes for programs that
// need no database access (the XML object format rebuilds them too).

#include <Python.h>

#include <string>

#include "vk/module.h"

namespace py = pybind11;

namespace {

const char* const kModuleDoc =
    "Dieses Modul enthält die einfache VelkornCon und VelkornConnections Klasse, von "
    "velkorn_baseobj geerbt,\n"
    "als einfache Repräsentation eines Profils..\n"
    "Sie kann in Anwendungen verwendet werden, die keinen Datenbankzugriff benötigen (siehe "
    "velkorn_proc)";

const char* const kConnectionsDoc =
    "\n"
    "        VelkornConnections-Klasse. Diese Klasse stellt den Anwendungen ein oder mehrere "
    "Profile zur Verfügung.\n"
    "        Das erste geladene Profil wird in VelkornConnections.main abgelegt.\n"
    "        Es können weitere Profile geladen werden in dem weitere Instanzen mit einem "
    "Profilnamen erzeugt werden.\n"
    "        Auf alle Profile kann auch über den Namen zugegriffen werden  "
    "VelkornConnections[Profil].\n"
    "        Die create_db_engine-Methode erstellt eine Datenbank-Engine für alle geladenen "
    "Profile.\n"
    "        Soll in Threads auf die Datenbank zugegriffen werden, so hinterlegt man innerhalb "
    "des Threads in eine lokale Variable\n"
    "        ein Connection-Objekt, zB self.db = VelkornConnections.main.engine.connect()\n"
    "    @version:\n"
    "    ";

// Positional arguments only, refused like Python refuses an unknown keyword.
void no_keywords(const char* cls, const py::kwargs& kwargs) {
    // A call without keywords leaves here; the rest only builds the error.
    if (py::len(kwargs) == 0) return;
    // Only the first keyword in call order is named: `VelkornCon(a=1, b=2)` reports 'a'. The copy
    // into a std::string keeps the text alive while c_str() is formatted.
    std::string key = py::str(*kwargs.begin()->first);
    vk::raise_format(PyExc_TypeError, "%s.__init__() got an unexpected keyword argument '%s'", cls,
                     key.c_str());
}

}  // namespace

VK_MODULE(velkorn_con, m) {
    m.doc() = kModuleDoc;
    py::object os = vk::imported("os");
    py::object sys = vk::imported("sys");
    py::object baseobj = vk::imported("velkorn_baseobj");
    m.attr("os") = os;
    m.attr("sys") = sys;
    m.attr("logging") = vk::imported("logging");
    m.attr("velkorn_baseobj") = baseobj;
    m.attr("__version__") = vk::version;

    // Taken once at import and captured by the constructor below, so rebinding the name in
    // velkorn_baseobj later does not change which initialiser runs.
    py::object base_con = baseobj.attr("VelkornBaseCon");
    vk::ClassBuilder con(m, "VelkornCon", base_con);
    // Python does not hand a docstring down to a subclass through `__doc__`, so it is copied.
    con.attr("__doc__", base_con.attr("__doc__"));
    con.attr("count", py::int_(0));
    con.attr("log", vk::class_logger("Main.VelkornCon"));
    // The start folder as given: no long form, no step up.
    py::object mypath;
    // Runs once at import, so a later change of the working directory or of sys.argv has no
    // effect. On win32, a script started as C:\app\run.py gives C:\app; elsewhere the current
    // directory counts, wherever the script lies.
    if (py::object(sys.attr("platform")).equal(py::str("win32")))
        mypath = os.attr("path").attr("dirname")(
            os.attr("path").attr("abspath")(sys.attr("argv")[py::int_(0)]));
    else
        mypath = os.attr("getcwd")();
    con.attr("mypath", mypath);
    con.attr("kvqpath", vk::install_folder(mypath));
    con.def("__init__", [base_con](py::object self, py::args args, py::kwargs kwargs) {
        // Refused before the base initialiser runs, so a rejected call has set nothing on the
        // object.
        no_keywords("VelkornCon", kwargs);
        vk::Logger(self.attr("log")).debug("Initialisiere ein velkorn_con Object");
        vk::call_base_init(base_con, self, args);
    });
    con.finish();

    py::object base_set = baseobj.attr("VelkornBaseConnections");
    vk::ClassBuilder set(m, "VelkornConnections", base_set);
    set.doc(kConnectionsDoc);
    // Reads the value stored on the module above, so `__version__` must be assigned before this
    // class is built.
    set.attr("version", m.attr("__version__"));
    set.attr("log", vk::class_logger("Main.VelkornConnections"));
    set.def("__init__", [base_set](py::object self, py::args name, py::kwargs kwargs) {
        // The base constructor would pass keywords on to each profile; this class accepts names
        // only, so none gets that far.
        no_keywords("VelkornConnections", kwargs);
        vk::call_base_init(base_set, self, name);
    });
    set.finish();
}
