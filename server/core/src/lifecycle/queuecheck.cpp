// VelkornQueueCheck: counts the job files waiting in the spool queues and
// publishes the counts per profile for reqQueueCount.
#include <dirent.h>
#include <fnmatch.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core.h"
#include "processes/shared.h"
#include "vk/model.h"
#include "vk/module.h"
#include "vk/pyclass.h"
#include "vk/setting.h"

namespace kvq {

namespace {

// Entries of `folder` (not below it) matching *.job plus those matching
// *.cng; a leading dot is never matched.  Walks the folder without building
// a list.  Returns -1 with errno set on failure.
long count_jobs(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return -1;
    long n = 0;
    // readdir returns null both at the end of the folder and on an error, and only errno tells
    // them apart, so it is cleared before the loop and read right after it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        // Only the name is tested, so a subfolder called x.job counts too. No name can match both
        // patterns, so an entry is counted once.
        if (::fnmatch("*.job", e->d_name, FNM_PERIOD) == 0 ||
            ::fnmatch("*.cng", e->d_name, FNM_PERIOD) == 0)
            ++n;
    }
    // Saved because closedir may change errno; it is put back below for the caller. After a read
    // error the partial count is discarded.
    int err = errno;
    ::closedir(d);
    if (err) {
        errno = err;
        return -1;
    }
    return n;
}

// Runs with the GIL held, except while a folder is read. For each profile it first gathers the
// queues as pairs of label and folder, then counts them one by one, so a folder that fails costs
// only its own entry.
void publish(py::object self) {
    py::object kvqserver = vk::queue_check(self).kvqserver();
    py::object con = vk::server(kvqserver).con();
    py::object path = vk::imported("os.path");
    vk::Logger log(vk::queue_check(self).log());
    for (auto profile : vk::connections(con).profiles()) {
        py::list queues;
        queues.append(py::make_tuple("Hauptserver",
                                     path.attr("join")(vk::server(kvqserver).kvqpath(), "queue")));
        py::object ini = vk::con(con[profile]).ini();
        if (vk::contains(ini, py::str("multiqueue"))) {
            py::object sec = ini["multiqueue"];
            for (auto key : sec) {
                std::string k = py::str(key).cast<std::string>();
                if (k.find("multiqueueserverpath") == std::string::npos) continue;
                py::object value = sec[key];
                if (!vk::truthy(value)) continue;
                // The label takes the last two characters of the key: "multiqueueserverpath01"
                // gives "Queueserver 01".
                queues.append(py::make_tuple(
                    py::str("Queueserver ") + py::str(k.substr(k.size() >= 2 ? k.size() - 2 : 0)),
                    path.attr("join")(value, "queue")));
            }
        }
        py::object counts = vk::server(kvqserver).queue_counts()[profile];
        for (auto q : queues) {
            py::object folder = q.cast<py::tuple>()[1];
            // A missing folder gets a plain error line here, without a trace. Like a failed count
            // below, it skips the store, so this pass writes no new count for that queue.
            if (!vk::truthy(path.attr("exists")(folder))) {
                log.error("Pfad nicht erreichbar %s", folder);
                continue;
            }
            // Converted while the GIL is held, because the count below runs without it and must
            // not touch Python objects.
            std::string f = py::str(folder).cast<std::string>();
            long n;
            int err = 0;
            {
                py::gil_scoped_release nogil;
                n = count_jobs(f);
                // Copied before the block ends: taking the GIL back may change errno.
                if (n < 0) err = errno;
            }
            if (n < 0) {
                // Logged with the error as its trace, as a caught exception.
                try {
                    // Python's OSError picks the subclass from the error number, so ENOENT becomes
                    // a FileNotFoundError.
                    py::object e = py::reinterpret_borrow<py::object>(PyExc_OSError)(
                        err, std::strerror(err), folder);
                    // error_already_set picks up the pending Python error, so it has to be set
                    // before the throw.
                    PyErr_SetObject(PyExc_OSError, e.ptr());
                    throw py::error_already_set();
                } catch (py::error_already_set& pe) {
                    vk::recover(pe);
                    log.exception(pe, "Konnte Anzahl der Jobs in der Queue %s nicht ermitteln",
                                  folder);
                }
                continue;
            }
            // One store with the GIL held: a reader sees the old or the new count.
            counts[q.cast<py::tuple>()[0]] = py::int_(n);
        }
        // Once per profile, after its last queue, so the text handed over holds the whole pass.
        if (store())
            store()->set_counts(py::str(profile).cast<std::string>(), queue_count_text(counts));
    }
}

}  // namespace

// Gives the counts sorted by label, for example "Hauptserver: 3;Queueserver 01: 0"; an empty map
// gives an empty string.
std::string queue_count_text(py::handle counts) {
    // One copy of the map, taken with the GIL held: a consistent view even
    // while the queue monitor stores new counts.
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(counts.attr("items")().ptr()));
    // The pairs sort by label. Keys of a map are unique, so the counts themselves are never
    // compared.
    if (!items || PyList_Sort(items.ptr()) != 0) throw py::error_already_set();
    const py::str item("%s: %s");
    std::string out;
    bool first = true;
    for (auto it : items) {
        if (!first) out += ";";
        first = false;
        out += vk::pformat(item, it).cast<std::string>();
    }
    return out;
}

py::object init_queuecheck(py::module_ m) {
    vk::ClassBuilder b(m, "VelkornQueueCheck", vk::imported("threading").attr("Thread"));
    b.doc(
        "Auxiliary thread that checks the load of the queues periodically and keeps it ready for "
        "reqQueueCount.");
    b.attr("log", vk::class_logger("Main.VelkornQueueCheck", vk::level::INHERIT));
    b.settings();
    b.def(
        "__init__",
        [](py::object self, py::object kvqserver) {
            // threading.Thread refuses to start unless its own __init__ has run.
            vk::call_base_init(vk::imported("threading").attr("Thread"), self);
            vk::queue_check(self).set_stopsignal(false);
            vk::queue_check(self).set_kvqserver(kvqserver);
        },
        py::arg("kvqserver"));
    // Only sets the flag and does not wait for the thread. run looks at it once per pass, so the
    // end can take a full pause plus a count that falls due.
    b.def("shutdown", [](py::object self) { vk::queue_check(self).set_stopsignal(true); });
    b.def("run", [](py::object self) {
        // Starting at 19, the counter exceeds 20 on the second pass; from 0 it then needs 21
        // passes. With a pause of 1 second the first counts come after about 2 seconds and the
        // next ones about every 21.
        long counter = 19;
        // Read once, so a changed setting does not reach a thread already running.
        double pause = vk::setting(self, vk::settings::pass_seconds);
        for (;;) {
            if (vk::queue_check(self).stopsignal()) break;
            {
                // Sleeping with the GIL held would stop every other Python thread for the whole
                // pause.
                py::gil_scoped_release nogil;
                std::this_thread::sleep_for(std::chrono::duration<double>(pause));
            }
            if (++counter > 20) {
                counter = 0;
                publish(self);
            }
        }
        vk::Logger(vk::queue_check(self).log())
            .tr(vk::level::DEBUG, "%s stopped", vk::queue_check(self).name());
    });
    return b.finish();
}

}  // namespace kvq
