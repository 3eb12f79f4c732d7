// Processing objects of a profile whose database is never reached, for the
// tests and benchmarks of calls that answer before a statement would run:
// a profile file in a temporary installation folder (removed when the
// interpreter ends), and in the returned scope `p` (velkorn_proc), `d`
// (velkorn_doc), `s` (the connections), `dp`, `wp`, `sp` (document,
// workflow and search processing), a new document `doc` and workflow `wf`.
// The interpreter runs and finds the built modules.
#pragma once

#include <pybind11/embed.h>

inline pybind11::dict offline_objects() {
    static bool installed = false;  // one folder for the process
    if (!installed) {
        pybind11::exec(R"(
import atexit, os, shutil, tempfile, velkorn_baseobj
folder = tempfile.mkdtemp(prefix="offline")
atexit.register(shutil.rmtree, folder, True)
with open(os.path.join(folder, "haupt.con"), "wb") as f:
    f.write(b"[Server]\r\nVersion = 36\r\n[Connection]\r\n"
            b"server = 127.0.0.1\r\nPort = 1\r\nDB = none\r\n")
Con = velkorn_baseobj.VelkornBaseCon
Con.kvqpath = Con.mypath = folder
os.chdir(folder)  # what a call writes beside it stays in the folder
)");
        installed = true;
    }
    pybind11::dict scope;
    pybind11::exec(R"(
import velkorn_proc as p, velkorn_doc as d
s = p.VelkornConnections("haupt")
dp = p.VelkornDocProcessing(s, _con_db={})
wp = p.VelkornWorkflowProcessing(s, _con_db={})
sp = p.VelkornSearchProcessing(s, _con_db={})
doc = d.VelkornDocument()
wf = d.VelkornWorkflow()
)",
                   scope);
    return scope;
}
