// A delay that stays at a lower bound for a few calls, then climbs towards an
// upper bound, slowly at first and ever faster, and stays there.
#include "doc.h"
#include "vk/pyclass.h"

namespace vkdoc {

namespace {

// Takes over the new reference a C API call returns, so nothing leaks; null means a Python error
// is pending, which is thrown on.
py::object num(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Booleans and other int subclasses pass too, since the check isn't for the exact type.
long long as_whole(py::handle v, const char* what) {
    if (!PyLong_Check(v.ptr()))
        vk::raise_with(PyExc_TypeError,
                       std::string("DynamicSleeptime: ") + what + " must be an integer");
    return v.cast<long long>();
}

}  // namespace

void init_dynamic_sleeptime(py::module_& m) {
    const char* P = "_DynamicSleeptime__";
    // The prefix is the one Python's name mangling gives `__n` inside this class. `P` points to a
    // literal, so the copies held by the methods stay valid after this function returns.
    auto key = [P](const char* n) { return std::string(P) + n; };
    vk::ClassBuilder b(m, "DynamicSleeptime");
    b.doc(
        "Hilfsklasse, mit der Schlafzeiten o.ä. langsam, dann immer schneller, im "
        "Bereich min bis max ansteigen.");
    b.attr("version", version_text());
    b.def(
        "__init__",
        [key](py::object self, py::object min, py::object max, py::object steps, py::object delay) {
            // Both counts are converted before the first store, so a refused one sets no fields.
            long long d = as_whole(delay, "delay");
            long long s = as_whole(steps, "steps");
            // Divisors: `delay` ones, then 2*steps down to 4 in steps of 2, then 1.
            py::list qs;
            for (long long i = 0; i < d; ++i) qs.append(py::int_(1));
            // With steps 3 and delay 1 the list becomes 1, 6, 4, 1; steps of 1 or less add nothing
            // here.
            for (long long q = 2 * s; q > 2; q -= 2) qs.append(py::int_(q));
            qs.append(py::int_(1));
            set(self, key("delay").c_str(), delay);
            set(self, key("qs").c_str(), qs);
            set(self, key("n").c_str(), py::int_(0));
            set(self, key("initmin").c_str(), min);
            set(self, key("min").c_str(), min);
            set(self, key("max").c_str(), max);
        },
        py::arg("min"), py::arg("max"), py::arg("steps") = 25, py::arg("delay") = 1);
    // Each growing call adds the remaining distance divided by qs[n]. For min 0, max 100, steps 3,
    // delay 1 the calls return 0, 0, 25, 100, then 100 again: the last divisor 1 closes the whole
    // gap.
    b.def("next", [key](py::object self) {
        py::object n = get(self, key("n").c_str());
        py::object qs = get(self, key("qs").c_str());
        py::object delay = get(self, key("delay").c_str());
        bool grow =
            delay.attr("__lt__")(n).cast<bool>() && n.cast<Py_ssize_t>() < (Py_ssize_t)py::len(qs);
        if (grow) {
            py::object cur = get(self, key("min").c_str());
            py::object max = get(self, key("max").c_str());
            py::object step = num(PyNumber_TrueDivide(
                num(PyNumber_Subtract(max.ptr(), cur.ptr())).ptr(), py::object(qs[n]).ptr()));
            set(self, key("min").c_str(), num(PyNumber_Add(cur.ptr(), step.ptr())));
        }
        set(self, key("n").c_str(), num(PyNumber_Add(n.ptr(), py::int_(1).ptr())));
        return get(self, key("min").c_str());
    });
    // The starting bound, not the climbed value that `next` keeps under "min".
    b.def("min", [key](py::object self) { return get(self, key("initmin").c_str()); });
    // The divisor list depends only on the constructor's arguments, so rewinding the counter and
    // the current value is enough.
    b.def("reset", [key](py::object self) {
        set(self, key("n").c_str(), py::int_(0));
        set(self, key("min").c_str(), get(self, key("initmin").c_str()));
    });
    b.def("_iter_", [](py::object self) { return self; });
    b.finish();
}

}  // namespace vkdoc
