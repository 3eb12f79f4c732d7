// What a typed call into the processing module costs beside the call by
// name it replaced: a few cheap calls (they answer before any statement)
// through vk::proc, through `.attr("...")(..., py::arg(...) = ...)` as core
// called them before (the reference), and through the same look-up with an
// interned name.  Prints each way's time per call and the ratio of the typed
// call to the reference of the same run.
//
//   cmake --build build --target velkorn_procapi_bench && build/server/proc/velkorn_procapi_bench
#include <pybind11/embed.h>

#include <cstdio>
#include <functional>

#include "offline_objects.h"
#include "vk/bench.h"
#include "vkproc/api.h"

namespace py = pybind11;

namespace {

constexpr int kRounds = 100000;

double ns_per_call(const std::function<void()>& f) { return vk::bench::ns_per_call(f, kRounds); }

void line(const char* what, double typed, double text, double interned) {
    std::printf("%-40s typed %7.1f ns  by name %7.1f ns  VK_NAME %7.1f ns  typed/by name %.2f\n",
                what, typed, text, interned, typed / text);
}

}  // namespace

int main() {
    py::scoped_interpreter guard;
    py::module_::import("sys").attr("path").attr("insert")(0, VK_MODULE_DIR);
    py::dict s = offline_objects();
    py::object dp = s["dp"], wp = s["wp"], doc = s["doc"], none = py::none(), one = py::int_(1),
               empty = py::list(), name = py::str("Worker-1");
    line("write_history (nothing to write)", ns_per_call([&] {
             vk::proc::write_history(dp, {.history = none, .profile = none, .logid = name});
         }),
         ns_per_call([&] {
             dp.attr("write_history")(py::arg("history") = none, py::arg("profile") = none,
                                      py::arg("logid") = name);
         }),
         ns_per_call([&] {
             dp.attr(VK_NAME("write_history"))(py::arg("history") = none, py::arg("profile") = none,
                                               py::arg("logid") = name);
         }));
    line("set_editmode (a document without id)",
         ns_per_call([&] { vk::proc::set_editmode(dp, doc, one, empty); }),
         ns_per_call([&] { dp.attr("set_editmode")(doc, one, empty); }),
         ns_per_call([&] { dp.attr(VK_NAME("set_editmode"))(doc, one, empty); }));
    line("delete_resub (no resubmission)", ns_per_call([&] { vk::proc::delete_resub(wp, none); }),
         ns_per_call([&] { wp.attr("delete_resub")(none); }),
         ns_per_call([&] { wp.attr(VK_NAME("delete_resub"))(none); }));
    return 0;
}
