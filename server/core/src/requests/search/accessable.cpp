// The accessibility request (reqAccessable): which of the listed documents,
// each named with an archive, the logged-in requester may read.
#include <vector>

#include "answer.h"
#include "auth/access.h"
#include "core.h"
#include "vk/model.h"
#include "vk/pyutil.h"
#include "vk/text.h"
#include "vk/translate.h"
#include "worker/handlers.h"

namespace kvq {

// Works in two steps: the parameter, "document:archive" pairs joined by ";", is cut up first, then
// the pairs are checked one after the other. A pair is echoed in its original text when the
// requester is logged in and the rights found for it include reading; the rest are left out
// silently. A parameter that is not text gives no pairs, and the answer still goes out, with an
// empty list.
void req_accessable(py::object self, py::handle m) {
    AccessCtx c(self);
    c.log.tr(vk::level::DEBUG, "%s reqAccessable", c.name);
    std::vector<py::list> pieces;
    py::object param = c.req().parameter();
    if (py::isinstance<py::str>(param))
        for (py::handle piece : vk::split(param, ";")) pieces.push_back(vk::split(piece, ":"));
    py::object builtins = vk::imported("builtins");
    py::object lock = vk::login_thread(m.attr(VK_NAME("VelkornLoginThread"))).authlock();
    py::list out;
    for (const auto& parts : pieces) {
        if (py::len(parts) != 2)
            vk::raise_with(PyExc_ValueError, "reqAccessable: Eintrag ohne Dokument und Archiv");
        py::object doc = parts[0], arc = parts[1];
        py::object r = self.attr(VK_NAME("check_docrights"))(
            py::arg("gdocid") = builtins.attr(VK_NAME("int"))(doc),
            py::arg("arcid") = builtins.attr(VK_NAME("int"))(arc));
        bool known;
        {
            // The lock covers only the lookup in the login table. It is taken by hand, so both the
            // normal path and the catch block must release it.
            lock.attr(VK_NAME("acquire"))();
            try {
                py::object table = vk::server(vk::worker(self).kvqserver()).user()[c.profile];
                known = vk::contains(table, c.req().userid());
            } catch (...) {
                lock.attr(VK_NAME("release"))();
                throw;
            }
            lock.attr(VK_NAME("release"))();
        }
        if (known && vk::rights(r).may_read()) out.append(doc + py::str(":") + arc);
    }
    py::object answer = Answer("respAccessable").userid(0).parameter(vk::join(";", out)).bytes(m);
    // A client that has gone away is no error of the request: the Python error is logged as a
    // warning and ends here.
    try {
        vk::req(c.job).sock().attr(VK_NAME("sendall"))(answer);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        c.log.tr(vk::level::WARNING, "%s Client scheint weg zu sein, Senden wird abgebrochen",
                 c.name);
    }
}

}  // namespace kvq
