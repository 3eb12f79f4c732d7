// What a typed view costs beside the look-ups it replaced: reads and writes
// of a document's, a request's and a search's members through the view,
// through `.attr(VK_NAME(...))` (the reference: the same interned name) and
// through `.attr("...")` (a name made from a C text on every call).  Prints
// each way's time per look-up and its ratio to the reference of the same run.
//
//   cmake --build build --target velkorn_views_bench && build/server/doc/velkorn_views_bench
#include <pybind11/embed.h>

#include <cstdio>

#include "vk/bench.h"
#include "vk/model.h"

namespace py = pybind11;

namespace {

constexpr int kRounds = 200000;

template <class F>
double ns_per_call(F f) {
    return vk::bench::ns_per_call(f, kRounds);
}

void line(const char* what, double view, double interned, double text) {
    std::printf("%-34s view %6.1f ns  VK_NAME %6.1f ns  text %6.1f ns  view/VK_NAME %.2f\n", what,
                view, interned, text, view / interned);
}

}  // namespace

int main() {
    py::scoped_interpreter guard;
    py::module_::import("sys").attr("path").attr("insert")(0, VK_MODULE_DIR);
    py::module_ d = py::module_::import("velkorn_doc");
    py::object doc = d.attr("VelkornDocument")(), req = d.attr("kvqReq")(),
               search = d.attr("VelkornSearch")();
    py::object seven = py::int_(7);
    volatile Py_ssize_t sink = 0;

    line("document gdocid (property)",
         ns_per_call([&] { sink = sink + vk::doc(doc).gdocid().ptr()->ob_refcnt; }),
         ns_per_call(
             [&] { sink = sink + py::object(doc.attr(VK_NAME("gdocid"))).ptr()->ob_refcnt; }),
         ns_per_call([&] { sink = sink + py::object(doc.attr("gdocid")).ptr()->ob_refcnt; }));
    line("request userid (plain member)",
         ns_per_call([&] { sink = sink + vk::req(req).userid().ptr()->ob_refcnt; }),
         ns_per_call(
             [&] { sink = sink + py::object(req.attr(VK_NAME("userid"))).ptr()->ob_refcnt; }),
         ns_per_call([&] { sink = sink + py::object(req.attr("userid")).ptr()->ob_refcnt; }));
    line("request parameter, missing as None",
         ns_per_call([&] { sink = sink + vk::req(req, vk::or_none).parameter().ptr()->ob_refcnt; }),
         ns_per_call([&] {
             sink = sink + py::getattr(req, VK_NAME("parameter"), py::none()).ptr()->ob_refcnt;
         }),
         ns_per_call(
             [&] { sink = sink + py::getattr(req, "parameter", py::none()).ptr()->ob_refcnt; }));
    line("search maxvalues = 7", ns_per_call([&] { vk::search(search).set_maxvalues(seven); }),
         ns_per_call([&] { search.attr(VK_NAME("maxvalues")) = seven; }),
         ns_per_call([&] { search.attr("maxvalues") = seven; }));
    line("search constructive (a flag)",
         ns_per_call([&] { sink = sink + vk::search(search).constructive(); }),
         ns_per_call([&] { sink = sink + vk::truthy(search.attr(VK_NAME("constructive"))); }),
         ns_per_call([&] { sink = sink + vk::truthy(search.attr("constructive")); }));
    return 0;
}
