/*
 * Runs tests inside one embedded Python interpreter and checks the C++ toolkit mostly from the
 * Python side. A typical test makes a module, registers C++ callables or a class on it, puts the
 * module into a dict as m, runs a script over that dict and compares what the script left in
 * result. The interpreter, sys.modules, builtins, logging and os.environ are shared by the whole
 * process, so module names differ from test to test, and tests that put something into builtins or
 * the environment take it out again. main starts the interpreter before the tests run, because
 * their bodies create Python objects from their first lines on.
 */
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <memory>

#include "vk/defaults.h"
#include "vk/log.h"
#include "vk/module.h"
#include "vk/pyclass.h"
#include "vk/pyutil.h"
#include "vk/translate.h"

namespace py = pybind11;

namespace {

// PyImport_AddModule gives a borrowed reference, since sys.modules owns the module, so it must be
// borrowed here and not stolen. A name already in sys.modules gives back that same module with its
// old contents; the result is empty only for a name not used before, so a new test needs a name of
// its own.
py::module_ fresh_module(const char* name) {
    py::module_ m = py::reinterpret_borrow<py::module_>(PyImport_AddModule(name));
    return m;
}

// One dict serves as globals and locals, so functions and classes defined by the script find each
// other's names later, as at module level. The caller's dict is changed in place: names stay for
// the next run over it, and a result left by an earlier run is returned again when the new code
// sets none.
py::object run(const char* code, py::dict locals = py::dict()) {
    if (!locals.contains("__builtins__")) locals["__builtins__"] = py::module_::import("builtins");
    py::exec(code, locals, locals);
    if (locals.contains("result")) return locals["result"];
    return py::none();
}

// The class name loses its leading underscores and gets exactly one back, then two underscores and
// the name follow: "__Dunder" and "x" give "_Dunder__x". A class name made only of underscores has
// nothing left and adds no prefix, hence "__x". The name is passed in without its own two
// underscores.
TEST(Mangle, FollowsPythonRules) {
    struct Case {
        const char* cls;
        const char* name;
        const char* want;
    };
    const Case cases[] = {
        {"VelkornBaseObject", "gdocid", "_VelkornBaseObject__gdocid"},
        {"_Hidden", "x", "_Hidden__x"},
        {"__Dunder", "x", "_Dunder__x"},
        {"___", "x", "__x"},
    };
    for (const auto& c : cases) EXPECT_EQ(vk::mangle(c.cls, c.name), c.want) << c.cls;
}

// Checks that a built class cannot be told from one written in Python: its metaclass is type
// itself, it can be subclassed with super(), and copy.deepcopy works on its objects because their
// state lies in __dict__.
TEST(ClassBuilder, BuildsAPlainPythonClass) {
    auto m = fresh_module("vk_t_plain");
    vk::ClassBuilder b(m, "Thing");
    // The attribute name as Python mangles it, here "_Thing__secret". The constructor's lambda
    // captures it by value, since the class stays in sys.modules after this function has returned.
    std::string key = b.priv("secret");
    b.doc("A thing.")
        .def(
            "__init__",
            [key](py::object self, py::object a, py::object kw) {
                // The order of these three writes is the order of the object's __dict__, which the
                // test compares below.
                self.attr("a") = a;
                py::setattr(self, key.c_str(), kw);
                self.attr("z") = 1;
            },
            py::arg("a"), py::arg("kw") = 5)
        .def("twice",
             [](py::object self) -> py::object {
                 // PyNumber_Multiply returns a new reference, so it is stolen; borrowing it would
                 // leak one reference per call.
                 return py::reinterpret_steal<py::object>(
                     PyNumber_Multiply(self.attr("a").ptr(), py::int_(2).ptr()));
             })
        .def_static("make", [](int v) { return v + 1; })
        .def_classmethod("clsname", [](py::object cls) { return cls.attr("__name__"); })
        .attr("LIMIT", py::int_(7))
        .private_property("secret");
    // Called after the last definition and before the script reads m.Thing.
    b.finish();

    py::dict l;
    l["m"] = m;
    run(R"(
T = m.Thing
t = T(3)
class Sub(T):
    def twice(self):
        return super().twice() + 100
s = Sub(4, kw='k')
import copy
c = copy.deepcopy(t)
result = (type(T) is type, T.__module__, T.__qualname__, T.__doc__,
          list(t.__dict__), t.secret, t.twice(), s.twice(), s._Thing__secret,
          T.make(1), Sub.clsname(), T.LIMIT, type(t) is T, type(c) is T, c.__dict__ == t.__dict__)
t.secret = 9
result = result + (t._Thing__secret,)
)",
        l);
    // The script extends the tuple after its first fifteen values, so index 15 shows the state
    // after t.secret = 9, while index 5 still holds the default 5.
    auto r = l["result"].cast<py::tuple>();
    EXPECT_TRUE(r[0].cast<bool>());
    EXPECT_EQ(r[1].cast<std::string>(), "vk_t_plain");
    EXPECT_EQ(r[2].cast<std::string>(), "Thing");
    EXPECT_EQ(r[3].cast<std::string>(), "A thing.");
    EXPECT_EQ(r[4].cast<std::vector<std::string>>(),
              (std::vector<std::string>{"a", "_Thing__secret", "z"}));
    EXPECT_EQ(r[5].cast<int>(), 5);
    EXPECT_EQ(r[6].cast<int>(), 6);
    // Sub(4) calls the C++ method through super(): 4 * 2 = 8, plus 100.
    EXPECT_EQ(r[7].cast<int>(), 108);
    EXPECT_EQ(r[8].cast<std::string>(), "k");
    EXPECT_EQ(r[9].cast<int>(), 2);
    EXPECT_EQ(r[10].cast<std::string>(), "Sub");
    EXPECT_EQ(r[11].cast<int>(), 7);
    EXPECT_TRUE(r[12].cast<bool>());
    EXPECT_TRUE(r[13].cast<bool>());
    EXPECT_TRUE(r[14].cast<bool>());
    // The write went through the property and is read back under the mangled name, so both reach
    // the same stored value.
    EXPECT_EQ(r[15].cast<int>(), 9);
}

// SubErr is made with BaseErr as its base, so "except m.BaseErr" catches it. The values after the
// class in raise_with become the exception's args, here (1, 'two'). A base of None still gives a
// class derived from Exception.
TEST(ClassBuilder, ExceptionClassesRaiseAndCatchAsPython) {
    auto m = fresh_module("vk_t_exc");
    py::object base = vk::make_exception(m, "BaseErr", py::none(), "base doc");
    py::object sub = vk::make_exception(m, "SubErr", base);
    m.def("boom", [sub](py::object v) { vk::raise_with(sub, v, "two"); });
    py::dict l;
    l["m"] = m;
    run(R"(
try:
    m.boom(1)
except m.BaseErr as e:
    result = (type(e).__name__, e.args, issubclass(m.SubErr, Exception), m.BaseErr.__doc__)
)",
        l);
    auto r = l["result"].cast<py::tuple>();
    EXPECT_EQ(r[0].cast<std::string>(), "SubErr");
    EXPECT_EQ(py::repr(r[1]).cast<std::string>(), "(1, 'two')");
    EXPECT_TRUE(r[2].cast<bool>());
    EXPECT_EQ(r[3].cast<std::string>(), "base doc");
}

// The raising helpers raise what the class makes of its arguments: OSError
// with an error number is the subclass Python picks for it, and a failed
// system call names its errno.
TEST(Raise, ErrorsAreTheClassesTheirArgumentsMake) {
    auto m = fresh_module("vk_t_raise");
    m.def("oserror", [](int e) { vk::raise_with(PyExc_OSError, e, "x"); });
    m.def("bare", [] { vk::raise_with(PyExc_IndexError); });
    // errno is set directly before the call, because raise_errno reads it from there and any
    // library call in between could change it.
    m.def("errno_of", [](int e) {
        errno = e;
        vk::raise_errno("/some/path");
    });
    py::dict l;
    l["m"] = m;
    run(R"(
def caught(f, *a):
    try:
        f(*a)
    except Exception as e:
        return (type(e).__name__, e.args, str(e))
result = [caught(m.oserror, 2), caught(m.oserror, 13), caught(m.oserror, 0), caught(m.bare),
          caught(m.errno_of, 2)]
)",
        l);
    // Python picks the subclass by number: 2 gives FileNotFoundError, 13 PermissionError, and 0
    // matches none and stays OSError. For raise_errno the path is part of the message, so args has
    // two values and not a separate file name.
    const std::vector<std::string> want = {
        "('FileNotFoundError', (2, 'x'), '[Errno 2] x')",
        "('PermissionError', (13, 'x'), '[Errno 13] x')", "('OSError', (0, 'x'), '[Errno 0] x')",
        "('IndexError', (), '')",
        "('FileNotFoundError', (2, 'No such file or directory: /some/path'), "
        "'[Errno 2] No such file or directory: /some/path')"};
    py::list got = l["result"];
    // ASSERT and not EXPECT: with a wrong length the loop below would index past the end of the
    // list.
    ASSERT_EQ(py::len(got), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(py::repr(got[i]).cast<std::string>(), want[i]) << i;
}

// A threading.Thread subclass whose run is a C++ lambda. start() calls it on the new thread, and
// the result comes back through the object's out list, which the script reads only after join().
TEST(ClassBuilder, ThreadClassRunsCxxRun) {
    auto m = fresh_module("vk_t_thread");
    py::object thread = py::module_::import("threading").attr("Thread");
    vk::ClassBuilder b(m, "Worker", thread);
    // Thread's own constructor has to run before start(), which raises RuntimeError on a thread
    // that was not initialised.
    b.def("__init__", [thread](py::object self, int n) {
         vk::call_base_init(thread, self);
         self.attr("n") = n;
         self.attr("out") = py::list();
     }).def("run", [](py::object self) {
        // Python objects are touched only while the GIL is held: n is copied into a C++ int before
        // the release, and the inner block's end takes the GIL back before the append.
        int n = self.attr("n").cast<int>();
        {
            py::gil_scoped_release nogil;  // blocking work without the GIL
        }
        self.attr("out").attr("append")(n * n);
    });
    b.finish();
    py::dict l;
    l["m"] = m;
    run(R"(
ws = [m.Worker(i) for i in range(4)]
for w in ws: w.start()
for w in ws: w.join()
result = [w.out[0] for w in ws]
)",
        l);
    // Worker i appends i * i. The order is that of the list ws and does not depend on which thread
    // finishes first.
    EXPECT_EQ(l["result"].cast<std::vector<int>>(), (std::vector<int>{0, 1, 4, 9}));
}

// accessor() stores a method in the class and also returns a handle to it, which the property
// table then uses. The properties therefore hold the very function objects found in the class's
// __dict__, which the script checks with "is".
TEST(ClassBuilder, PropertiesAreMadeOverTheAccessorsStoredInTheClass) {
    auto m = fresh_module("vk_t_props");
    vk::ClassBuilder b(m, "Box");
    const std::string key = b.priv("x");
    // The None default means that reading x after it was deleted gives None and no AttributeError;
    // r[3] depends on it.
    const vk::Accessor get_x = b.accessor(
        "_get_x", [key](py::object self) { return py::getattr(self, key.c_str(), py::none()); });
    const vk::Accessor set_x = b.accessor(
        "_set_x", [key](py::object self, py::object v) { py::setattr(self, key.c_str(), v); });
    const vk::Accessor del_x =
        b.accessor("_del_x", [key](py::object self) { py::delattr(self, key.c_str()); });
    const vk::Accessor get_y = b.accessor("get_y", [](py::object) { return 7; });
    b.def("after", [](py::object) {});
    // The row for y names a getter only, so fset and fdel are None and assigning box.y raises
    // AttributeError.
    b.properties({{"x", get_x, set_x, del_x, "the x"}, {"y", get_y}});
    b.finish();

    py::dict l;
    l["m"] = m;
    run(R"(
B = m.Box
names = [n for n in B.__dict__ if not n.startswith("__")]
same = (B.x.fget is B.__dict__["_get_x"], B.x.fset is B.__dict__["_set_x"],
        B.x.fdel is B.__dict__["_del_x"], B.y.fget is B.__dict__["get_y"], B.y.fset, B.y.fdel)
box = B()
box.x = 5
stored = box._Box__x
del box.x
try:
    box.y = 1
    readonly = False
except AttributeError:
    readonly = True
result = (names, same, stored, box.x, box.y, readonly, B.x.__doc__, B.y.__doc__ == B.get_y.__doc__)
)",
        l);
    auto r = l["result"].cast<py::tuple>();
    // the properties follow the methods, in table order
    EXPECT_EQ(r[0].cast<std::vector<std::string>>(),
              (std::vector<std::string>{"_get_x", "_set_x", "_del_x", "get_y", "after", "x", "y"}));
    EXPECT_EQ(py::repr(r[1]).cast<std::string>(), "(True, True, True, True, None, None)");
    EXPECT_EQ(r[2].cast<int>(), 5);
    EXPECT_TRUE(r[3].is_none());
    EXPECT_EQ(r[4].cast<int>(), 7);
    EXPECT_TRUE(r[5].cast<bool>());
    EXPECT_EQ(r[6].cast<std::string>(), "the x");  // a row's doc text, else the getter's
    EXPECT_TRUE(r[7].cast<bool>());
}

// A getter of a stored value, plain C function or not, reads as getattr
// does: the value, the subclass's own dict first, AttributeError when unset,
// and it takes nothing but self.
TEST(ClassBuilder, StoredGettersReadTheStoredValueAsGetattrDoes) {
    auto m = fresh_module("vk_t_stored");
    vk::ClassBuilder b(m, "Cell");
    // The string from priv() dies at the end of this statement; key refers to the interned Python
    // string and not to that buffer.
    const py::handle key = vk::intern(b.priv("v").c_str());
    const vk::Accessor get_v = b.stored_getter("_get_v", key);
    b.properties({{"v", get_v}});
    // A second property over the same stored value: w reads what is stored for "v", so c.w is c.v.
    // The false leaves it without a setter, unlike the two-name-free form used for Thing's secret,
    // which can be assigned.
    b.private_property("w", "v", false);
    b.finish();
    py::dict l;
    l["m"] = m;
    run(R"(
C = m.Cell
class D(C):
    pass
c, d = C(), D()
try:
    c.v
    unset = "read"
except AttributeError as e:
    unset = str(e)
c._Cell__v = [1]
d.__dict__["_Cell__v"] = "own"
try:
    C.__dict__["_get_v"](c, 2)
    extra = False
except TypeError:
    extra = True
result = (C.v.fget is C.__dict__["_get_v"], unset, c.v is c._Cell__v, c.w is c.v, d.v, d.w,
          C.__dict__["_get_v"](c) is c.v, extra, C.v.fset, C.w.fset)
)",
        l);
    auto r = l["result"].cast<py::tuple>();
    EXPECT_TRUE(r[0].cast<bool>());
    // The message names the mangled attribute and not v, as the error comes from looking up the
    // stored name.
    EXPECT_EQ(r[1].cast<std::string>(), "'Cell' object has no attribute '_Cell__v'");
    EXPECT_TRUE(r[2].cast<bool>());
    EXPECT_TRUE(r[3].cast<bool>());
    EXPECT_EQ(r[4].cast<std::string>(), "own");
    EXPECT_EQ(r[5].cast<std::string>(), "own");
    EXPECT_TRUE(r[6].cast<bool>());
    EXPECT_TRUE(r[7].cast<bool>());
    EXPECT_TRUE(r[8].is_none());
    EXPECT_TRUE(r[9].is_none());
}

// The finaliser slot serves the drop of an object of exactly the class;
// an explicit call, a subclass, a replaced __del__ and the class after its
// __del__ was put back take Python's own way.
TEST(ClassBuilder, AFinaliserServesOnlyTheClassItsDelIsStillOn) {
    auto m = fresh_module("vk_t_finaliser");
    // One list is shared by the method, the finaliser and the script, so the order and origin of
    // the calls can be read from it.
    auto seen = std::make_shared<py::list>();
    vk::ClassBuilder b(m, "Gone");
    b.def_self("__del__", [seen](py::handle) { seen->append("method"); });
    // "slot" is appended before the throw, so the error case still shows that the slot ran. The
    // exception does not reach the code that dropped the object; it arrives at sys.unraisablehook
    // with its text "fails".
    b.finaliser([seen](py::handle self) {
        seen->append("slot");
        if (py::hasattr(self, "fail")) throw std::runtime_error("fails");
    });
    b.finish();
    py::dict l;
    l["m"] = m;
    l["seen"] = *seen;
    // step() copies the list and then empties it in place; binding seen to a new list would cut
    // the script off from the one the C++ lambdas append to. In the "call" case the drop after the
    // step adds an entry of its own, which seen.clear() removes. The unraisable hook is replaced
    // for one drop only, so that the expected error is collected and not printed.
    run(R"(
import gc, sys
C = m.Gone
class D(C):
    pass
steps = []
def step(name):
    steps.append((name, list(seen)))
    del seen[:]
c = C(); del c; step("drop")
c = C(); c.__del__(); step("call"); del c; seen.clear()
d = D(); del d; step("subclass")
c = C(); c.me = c; del c; gc.collect(); step("cycle")
caught = []
sys.unraisablehook = lambda u: caught.append(str(u.exc_value))
f = C(); f.fail = True; del f
sys.unraisablehook = sys.__unraisablehook__
step("error")
own = C.__dict__["__del__"]
C.__del__ = lambda self: seen.append("replaced")
c = C(); del c; step("replaced")
C.__del__ = own
c = C(); del c; step("put back")
result = (steps, caught)
)",
        l);
    // Reading the steps: a plain drop and a collected cycle take the slot, while the explicit call
    // and the subclass take the method. After C.__del__ was replaced and put back, the class holds
    // the same function again, yet the drop goes through the method.
    EXPECT_EQ(py::repr(l["result"]).cast<std::string>(),
              "([('drop', ['slot']), ('call', ['method']), ('subclass', ['method']), "
              "('cycle', ['slot']), ('error', ['slot']), ('replaced', ['replaced']), "
              "('put back', ['method'])], ['fails'])");
}

// cls.name += by as Python does it: the new value seen at once through the
// class and its instances, a value of a base class counted on in the
// subclass, a metaclass's property and a dunder name written through
// Python's own attribute write.
TEST(Defaults, AddingToAClassValueIsWhatPythonsAugmentedAssignmentDoes) {
    auto m = fresh_module("vk_t_defaults_add");
    static const vk::Attr kTable[] = {{"n", vk::Def::None}};
    // Shared, so that __init__ and the add function below work on one and the same Defaults
    // object; add_to_class_value is given its address.
    auto table = std::make_shared<const vk::Defaults>(kTable);
    vk::ClassBuilder b(m, "Counted");
    b.attr("count", py::int_(0));
    b.def_self("__init__", [table](py::handle self) { table->apply(self); });
    b.finish();
    py::dict l;
    l["m"] = m;
    l["add"] = py::cpp_function([table](py::object cls, py::str name, long by) {
        vk::Defaults::add_to_class_value(cls, vk::intern(name.cast<std::string>().c_str()), by,
                                         {table.get()});
    });
    // count starts at 0 and goes through 1, 3 and -2. Sub has no count of its own, so -2 + 7 = 5
    // is written into Sub and C keeps -2. With the metaclass property the getter gives 1 and the
    // setter receives 3 and stores 30. 2 ** 70 does not fit a C long, so the sum must be made with
    // Python ints. A missing attribute raises AttributeError and is not counted from 0.
    run(R"(
C = m.Counted
class Sub(C):
    pass
class Meta(type):
    @property
    def count(cls):
        return cls._count
    @count.setter
    def count(cls, v):
        cls._count = v * 10
class WithMeta(metaclass=Meta):
    _count = 1
c = C()
out = [c.count]
for by in (1, 2, -5):
    add(C, "count", by)
    out.append((C.count, c.count))
add(Sub, "count", 7)
out.append((Sub.count, C.count, "count" in Sub.__dict__))
add(WithMeta, "count", 2)
out.append(WithMeta._count)
C.__n__ = 4
add(C, "__n__", 1)
out.append(C.__n__)
C.count = 2 ** 70
add(C, "count", 1)
out.append(C.count == 2 ** 70 + 1)
del C.count
try:
    add(C, "count", 1)
except AttributeError:
    out.append("missing")
out.append(list(C().__dict__))
result = out
)",
        l);
    EXPECT_EQ(py::repr(l["result"]).cast<std::string>(),
              "[0, (1, 1), (3, 3), (-2, -2), (5, -2, True), 30, 5, True, 'missing', ['n']]");
}

// vk::name and vk::imported answer by the text, also when a buffer that
// held one text holds another on the next call.
TEST(Names, ABufferThatNowHoldsAnotherTextFindsThatText) {
    char buf[32];
    // The buffer keeps its address while its text changes, so a lookup that went by the address
    // alone would answer with the first name again.
    std::strcpy(buf, "vk_t_first_name");
    py::object first = vk::name(buf), again = vk::name(buf);
    std::strcpy(buf, "vk_t_other_name");
    py::object other = vk::name(buf);
    EXPECT_EQ(first.ptr(), again.ptr());
    EXPECT_EQ(first.cast<std::string>(), "vk_t_first_name");
    EXPECT_EQ(other.cast<std::string>(), "vk_t_other_name");
    // The same text at another address, a literal this time, must give the same object.
    EXPECT_EQ(other.ptr(), vk::name("vk_t_other_name").ptr());
    // The same check for modules: "os", then "sys", then "os" again from one buffer.
    std::strcpy(buf, "os");
    py::object os = vk::imported(buf);
    std::strcpy(buf, "sys");
    EXPECT_EQ(vk::imported(buf).attr("__name__").cast<std::string>(), "sys");
    std::strcpy(buf, "os");
    EXPECT_EQ(vk::imported(buf).ptr(), os.ptr());
}

TEST(Names, CachedInternedNameIsTheInterpretersOwnText) {
    // The macro sits in a lambda so that one and the same place in the code is evaluated twice;
    // the second call has to give the object of the first.
    auto name = [] { return VK_NAME("vk_t_cached_name"); };
    py::handle a = name(), b = name();
    EXPECT_EQ(a.ptr(), b.ptr());
    // the interpreter's interning gives back the very same object
    py::object again =
        py::reinterpret_steal<py::object>(PyUnicode_InternFromString("vk_t_cached_name"));
    EXPECT_EQ(again.ptr(), a.ptr());
    py::dict l;
    l["n"] = a;
    run("class C: pass\nc = C()\nsetattr(c, n, 1)\nresult = vars(c)", l);
    EXPECT_EQ(py::repr(l["result"]).cast<std::string>(), "{'vk_t_cached_name': 1}");
}

// Replacing Base.__init__ between two calls must take effect on the second, so call_base_init may
// not keep the function it found first. obj is not an instance of Base, which a plain Python
// function accepts as self.
TEST(ClassBuilder, BaseInitIsLookedUpAtEachCall) {
    py::dict l;
    run(R"(
class Base:
    def __init__(self):
        self.seen = 'first'
class Obj: pass
)",
        l);
    py::object base = l["Base"], obj = l["Obj"]();
    vk::call_base_init(base, obj);
    EXPECT_EQ(obj.attr("seen").cast<std::string>(), "first");
    // Run over the same dict, so Base here is the class that base already refers to, changed in
    // place.
    run(R"(
def other(self):
    raise KeyError('replaced')
Base.__init__ = other
)",
        l);
    try {
        vk::call_base_init(base, obj);
        FAIL() << "no error";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_KeyError));
    }
}

// Without "_" in builtins the text comes back unchanged. The function is then replaced twice; one
// remembered from the second call would give "HALLO" again on the third.
TEST(Translate, LooksUpUnderscoreOnEveryCall) {
    py::module_ builtins = py::module_::import("builtins");
    if (py::hasattr(builtins, "_")) py::delattr(builtins, "_");
    EXPECT_EQ(vk::tr("Hallo").cast<std::string>(), "Hallo");
    run("import builtins\nbuiltins._ = lambda s: s.upper()\n");
    EXPECT_EQ(vk::tr("Hallo").cast<std::string>(), "HALLO");
    run("import builtins\nbuiltins._ = lambda s: s + '!'\n");
    EXPECT_EQ(vk::tr("Hallo").cast<std::string>(), "Hallo!");
    // Takes the function out again, as builtins is shared with the tests that follow.
    py::delattr(builtins, "_");
}

TEST(Logger, FormatsOnlyWhenEnabledAndCarriesTraces) {
    py::dict l;
    // The handler keeps the records without formatting them, so Loud.hits shows whether the
    // toolkit formatted anything itself. With propagate off the records do not reach the handlers
    // of parent loggers.
    run(R"(
import logging
class Capture(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []
    def emit(self, record):
        self.records.append(record)
cap = Capture()
lg = logging.getLogger('Main.ToolkitTest')
lg.addHandler(cap)
lg.propagate = False
lg.setLevel(logging.WARNING)
class Loud:
    hits = 0
    def __str__(self):
        Loud.hits += 1
        return 'loud'
loud = Loud()
)",
        l);
    vk::Logger log("Main.ToolkitTest");
    log.debug("%s ignored", l["loud"]);
    log.warning("%s: %d", l["loud"], 3);
    EXPECT_EQ(l["Loud"].attr("hits").cast<int>(), 0);  // nothing formatted yet
    // This refers to the handler's own list, so the later length checks also see records added
    // after this line.
    auto records = l["cap"].attr("records");
    ASSERT_EQ(py::len(records), 1u);
    // getMessage() is what finally formats the text, from the template and arguments kept in the
    // record.
    EXPECT_EQ(records[py::int_(0)].attr("getMessage")().cast<std::string>(), "loud: 3");
    try {
        py::exec("raise ValueError('bad value')");
    } catch (py::error_already_set& e) {
        // Logs at ERROR with the trace of the caught error attached, so the formatted record holds
        // both the message and "ValueError: bad value".
        log.exception(e, "Fehler %s", "x");
    }
    ASSERT_EQ(py::len(records), 2u);
    py::object rec = records[py::int_(1)];
    EXPECT_EQ(rec.attr("levelname").cast<std::string>(), "ERROR");
    std::string text = l["cap"].attr("format")(rec).cast<std::string>();
    EXPECT_NE(text.find("Fehler x"), std::string::npos);
    EXPECT_NE(text.find("ValueError: bad value"), std::string::npos);

    // translated templates go through "_" only when the level is enabled;
    // a prepared exc_info of None logs no trace
    run(R"(
import builtins
calls = []
def _(t):
    calls.append(t)
    return t.replace('laut', 'LAUT')
builtins._ = _
)",
        l);
    // DEBUG is below the logger's WARNING level, so the template must not even be handed to "_".
    log.tr(vk::level::DEBUG, "leise %s", 1);
    EXPECT_EQ(py::len(l["calls"]), 0u);
    log.trace_tr(vk::level::ERROR, py::none(), "laut %s", "x");
    // Removed before the next ASSERT, which on failure would leave the function and keep the
    // replacement in builtins.
    py::exec("import builtins; del builtins._");
    ASSERT_EQ(py::len(records), 3u);
    rec = records[py::int_(2)];
    EXPECT_EQ(rec.attr("getMessage")().cast<std::string>(), "LAUT x");
    EXPECT_TRUE(rec.attr("exc_info").is_none());

    // handed to Python, a Logger is its logging object
    EXPECT_TRUE(py::eval("lambda x: x")(log).is(log.object()));
}

TEST(Logger, LevelTestFollowsEveryChangeOfLogging) {
    // The level test answers from logging's cache: each way logging has of
    // changing the answer must show at once, and a logger with a test of its
    // own is asked itself.
    py::dict l;
    // child starts without a level of its own and takes WARNING from parent. Own answers True for
    // level 15 alone, an answer the usual comparison of levels could not give.
    run(R"(
import logging
parent = logging.getLogger('Main.ToolkitLevels')
child = logging.getLogger('Main.ToolkitLevels.child')
parent.setLevel(logging.WARNING)
class Own(logging.Logger):
    def isEnabledFor(self, level):
        return level == 15
own = Own('Main.ToolkitLevels.own')
)",
        l);
    vk::Logger child(l["child"]), own(l["own"]);
    struct Step {
        const char* change;
        bool info, error;
    };
    // The steps build on each other, so their order matters. For example,
    // child.setLevel(logging.ERROR) still holds while logging.disable is set and lifted, and only
    // the later NOTSET lets the parent's INFO through again. Where a step puts in a test of "level
    // >= 50", ERROR, which is 40, is refused too.
    const Step steps[] = {
        {"", false, true},
        {"parent.setLevel(logging.INFO)", true, true},     // the parent's level
        {"child.setLevel(logging.ERROR)", false, true},    // its own level
        {"logging.disable(logging.ERROR)", false, false},  // all loggers
        {"logging.disable(logging.NOTSET)", false, true},
        {"child.disabled = True", false, false},  // as logging.config leaves it
        {"child.disabled = False; child.setLevel(logging.NOTSET)", true, true},
        {"child.isEnabledFor = lambda level: level >= 50", false, false},  // on the object
        {"del child.isEnabledFor", true, true},
        // on the class, after the answers above were taken from the cache
        {"plain = logging.Logger.isEnabledFor\n"
         "logging.Logger.isEnabledFor = lambda self, level: level >= 50",
         false, false},
        {"logging.Logger.isEnabledFor = plain", true, true},
        {"logging.Logger.disabled = property(lambda self: True)", false, false},
        {"del logging.Logger.disabled", true, true},
    };
    for (const Step& s : steps) {
        // Each change runs over the same dict, so parent, child and the saved function plain stay
        // reachable. The empty first change leaves only the import and tests the starting state.
        run((std::string("import logging\n") + s.change + "\n").c_str(), l);
        for (int i = 0; i < 2; ++i) {  // the second answer comes from the cache
            EXPECT_EQ(child.enabled(vk::level::INFO), s.info) << s.change;
            EXPECT_EQ(child.enabled(vk::level::ERROR), s.error) << s.change;
        }
    }
    EXPECT_TRUE(own.enabled(15));
    EXPECT_FALSE(own.enabled(vk::level::ERROR));
    // A default-constructed Logger counts as disabled even at the highest level.
    EXPECT_FALSE(vk::Logger().enabled(vk::level::CRITICAL));
}

TEST(Format, UsesPythonPercentFormatting) {
    // 2.25 lies exactly between two values with one decimal and is rounded to the even digit, 2.2;
    // "%05.1f" then fills it with zeros to five characters, 002.2.
    EXPECT_EQ(
        vk::pformat(py::str("%s-%05.1f-%r"), py::make_tuple("a", 2.25, "b")).cast<std::string>(),
        "a-002.2-'b'");
}

}  // namespace

TEST(Skeleton, ImportsOnceAndSharesModuleHelpers) {
    // imported(): the module object, the same one on every call
    py::object a = vk::imported("json");
    // Compares identity and not equality: imported() must give the module object that Python's own
    // import gives.
    EXPECT_TRUE(a.is(vk::imported("json")));
    EXPECT_TRUE(a.is(py::module_::import("json")));
    EXPECT_THROW(vk::imported("vk_no_such_module"), py::error_already_set);

    // copy_public(): __all__ when there is one, else the names without "_"
    auto src = fresh_module("vk_t_src");
    src.attr("pub") = 1;
    src.attr("_hidden") = 2;
    auto dst = fresh_module("vk_t_dst");
    vk::copy_public(dst, src);
    EXPECT_TRUE(py::hasattr(dst, "pub"));
    EXPECT_FALSE(py::hasattr(dst, "_hidden"));
    auto src2 = fresh_module("vk_t_src2");
    src2.attr("a") = 1;
    src2.attr("b") = 2;
    // b is a public name, but __all__ decides alone once it is present, so b is not copied.
    src2.attr("__all__") = py::make_tuple("a");
    auto dst2 = fresh_module("vk_t_dst2");
    vk::copy_public(dst2, src2);
    EXPECT_TRUE(py::hasattr(dst2, "a"));
    EXPECT_FALSE(py::hasattr(dst2, "b"));

    // install_folder(): the variable when set, else the fallback
    py::object environ = py::module_::import("os").attr("environ");
    // The None default keeps pop from raising KeyError when the variable is not set, so the
    // fallback case is tested whatever the process was started with.
    environ.attr("pop")("velkorn-archiv", py::none());
    EXPECT_EQ(vk::install_folder(py::str("/fallback")).cast<std::string>(), "/fallback");
    environ["velkorn-archiv"] = "/inst";
    EXPECT_EQ(vk::install_folder(py::str("/fallback")).cast<std::string>(), "/inst");
    environ.attr("pop")("velkorn-archiv");

    // class_logger(): the named logger at WARNING unless told otherwise
    py::object log = vk::class_logger("Main.vk_t_class");
    EXPECT_TRUE(log.is(py::module_::import("logging").attr("getLogger")("Main.vk_t_class")));
    EXPECT_EQ(log.attr("level").cast<int>(), vk::level::WARNING);
    EXPECT_EQ(vk::class_logger("Main.vk_t_debug", vk::level::DEBUG).attr("level").cast<int>(),
              vk::level::DEBUG);

    // module_state(): one object per state type
    struct S {
        int n = 0;
    };
    // The value is written through one call and read through another, which works only if both
    // return a reference to the same object.
    vk::module_state<S>().n = 4;
    EXPECT_EQ(vk::module_state<S>().n, 4);

    // the published version texts
    EXPECT_STREQ(vk::version, "v3.6.2");
    EXPECT_STREQ(vk::build_version, "v3.6.2.0");
}

// A constructor with parameters: called with nothing but self it takes the
// short way, with anything else (also wrong arguments) its full form.
TEST(ClassBuilder, SelfOnlyCallsOfAMethodWithParameters) {
    auto m = fresh_module("vk_t_self_or_full");
    vk::ClassBuilder b(m, "Made");
    // Both forms share this function, so the short one leaves the same attributes; only the value
    // of how, "short" or "full", tells which form ran.
    auto init = [](py::handle self, py::handle how, py::handle size) {
        py::setattr(self, "how", how);
        py::setattr(self, "size", size);
    };
    b.def(
        "__init__",
        [init](py::object self, py::object how, py::object size) { init(self, how, size); },
        py::arg("how") = "full", py::arg("size") = 0);
    // Registered after the full form under the same name. Made() comes here, while Made(size=3)
    // reaches the method above with how at its default, giving ('full', 3). An unknown keyword or
    // a third argument also ends there and gives pybind11's TypeError.
    b.def_self_or_full("__init__", [init](py::handle self) {
        init(self, py::str("short"), py::int_(0));
        // fail is set on the class by the script and found through the object. The C++ exception
        // must arrive in Python as RuntimeError from the short way as well.
        if (py::hasattr(self, "fail")) throw std::runtime_error("failed");
    });
    b.finish();
    py::dict l;
    l["m"] = m;
    run(R"(
def outcome(*a, **k):
    try:
        o = m.Made(*a, **k)
        return (o.how, o.size)
    except Exception as e:
        return type(e).__name__
plain = outcome()
given = (outcome("a"), outcome(size=3), outcome("b", 4), outcome(nope=1), outcome(1, 2, 3))
m.Made.fail = True
result = (plain, given, outcome())
)",
        l);
    EXPECT_EQ(py::repr(l["result"]).cast<std::string>(),
              "(('short', 0), (('a', 0), ('full', 3), ('b', 4), 'TypeError', 'TypeError'), "
              "'RuntimeError')");
}

// A module function called with one positional argument takes the short
// way; keywords and wrong calls go to the function pybind11 made.
TEST(ClassBuilder, OneArgumentCallsOfAModuleFunction) {
    auto m = fresh_module("vk_t_one_or_full");
    m.def(
        "twice", [](py::object v) { return py::make_tuple("full", v, v); }, py::arg("v"));
    // Placed over the function defined just above, which stays in use for the other calls:
    // twice(1) is short, twice(v=2) full. The visible docstring still begins with "twice(".
    vk::def_one_or_full(m, "twice", [](py::handle v) -> py::object {
        // An error in the short way is the call's result, here ValueError; the full function is
        // not tried afterwards, or None would give a "full" tuple.
        if (v.is_none()) throw std::invalid_argument("none");
        return py::make_tuple("short", v, v);
    });
    py::dict l;
    l["m"] = m;
    run(R"(
def outcome(*a, **k):
    try:
        return m.twice(*a, **k)
    except Exception as e:
        return type(e).__name__
result = (outcome(1), outcome(v=2), outcome(), outcome(1, 2), outcome(None), m.twice.__doc__.split("(")[0])
)",
        l);
    EXPECT_EQ(py::repr(l["result"]).cast<std::string>(),
              "(('short', 1, 1), ('full', 2, 2), 'TypeError', 'TypeError', 'ValueError', 'twice')");
}

// A module function called with known keywords only takes the short way
// (with the given values in the keywords' order, none for one left out);
// positional values, unknown names and a declined call go to the function
// pybind11 made, with its defaults and errors.
TEST(ClassBuilder, KeywordCallsOfAModuleFunction) {
    auto m = fresh_module("vk_t_keywords_or_full");
    m.def(
        "pair", [](py::object a, py::object b) { return py::make_tuple("full", a, b); },
        py::arg("a") = 1, py::arg("b") = 2);
    // v has one entry per name in the list {"a", "b"}, whatever order the caller used: pair(b=4,
    // a=3) gives v[0] = 3 and v[1] = 4. An entry is null when its keyword was left out, so it must
    // be tested before use.
    vk::def_keywords_or_full(m, "pair", {"a", "b"}, [](PyObject* const* v) -> py::object {
        // An empty object without an exception means "declined", and the call is made again with
        // the full function: a=None gives ('full', None, 2), with b from its default. A thrown
        // exception, as in the next line, ends the call instead.
        if (v[0] && v[0] == Py_None) return py::object();  // declined
        if (v[1] && v[1] == Py_False) throw std::invalid_argument("false");
        auto shown = [](PyObject* o) {
            // The values are only lent for the call, so a reference is taken for the tuple; a
            // missing one is shown as "-".
            return o ? py::reinterpret_borrow<py::object>(o) : py::str("-");
        };
        return py::make_tuple("short", shown(v[0]), shown(v[1]));
    });
    py::dict l;
    l["m"] = m;
    run(R"(
def outcome(*a, **k):
    try:
        return m.pair(*a, **k)
    except Exception as e:
        return type(e).__name__
keys = {"".join(["b"]): 5}  # a name that is not interned
result = (outcome(), outcome(b=3), outcome(b=4, a=3), outcome(**keys), outcome(7),
          outcome(c=1), outcome(a=None), outcome(b=False))
)",
        l);
    EXPECT_EQ(py::repr(l["result"]).cast<std::string>(),
              "(('short', '-', '-'), ('short', '-', 3), ('short', 3, 4), ('short', '-', 5), "
              "('full', 7, 2), 'TypeError', ('full', None, 2), 'ValueError')");
}

// A table row can name a function in place of a fixed kind; the row's value is what the function
// returns.
py::object make_seven() { return py::int_(7); }

TEST(Defaults, AssignsInTableOrderSharingOnlyImmutables) {
    auto m = fresh_module("vk_t_defaults");
    // static, so the rows outlive the test body, as the class does that sys.modules keeps.
    static const vk::Attr kTable[] = {{"n", vk::Def::None}, {"f", vk::Def::False},
                                      {"z", vk::Def::Zero}, {"t", vk::Def::EmptyText},
                                      {"l", vk::Def::List}, {"d", vk::Def::Dict},
                                      {"seven", make_seven}};
    vk::Defaults table(kTable);
    // Added after the seven rows of the table, so it is the eighth entry and comes last in the
    // object's __dict__.
    table.add_shared(vk::intern("_Thing__x"), py::int_(36));
    EXPECT_EQ(table.size(), 8u);
    vk::ClassBuilder b(m, "Thing");
    // The lambda holds a copy of the table as it is now; an entry added to the local table after
    // this line would not reach the constructor.
    b.def_self("__init__", [table](py::handle self) { table.apply(self); });
    b.finish();
    py::dict l;
    l["m"] = m;
    run(R"(
a, b = m.Thing(), m.Thing()
result = (list(a.__dict__.items()), a.l is b.l, a.d is b.d)
)",
        l);
    auto r = l["result"].cast<py::tuple>();
    EXPECT_EQ(py::repr(r[0]).cast<std::string>(),
              "[('n', None), ('f', False), ('z', 0), ('t', ''), ('l', []), ('d', {}), "
              "('seven', 7), ('_Thing__x', 36)]");
    // Lists and dicts have to be made anew for each object, or a change to one object's list would
    // show in the other.
    EXPECT_FALSE(r[1].cast<bool>());
    EXPECT_FALSE(r[2].cast<bool>());
}

// Properties take their names, also those of subclasses and those added
// to a class after its first objects were made.
TEST(Defaults, PropertiesOfTheObjectsClassAreHonoured) {
    auto m = fresh_module("vk_t_defaults_props");
    static const vk::Attr kTable[] = {{"n", vk::Def::None}, {"l", vk::Def::List}};
    vk::Defaults table(kTable);
    vk::ClassBuilder b(m, "Base");
    b.def_self("__init__", [table](py::handle self) { table.apply(self); });
    b.finish();
    py::dict l;
    l["m"] = m;
    // Sub's setter for n notes the value and stores it as _n, so the dict shows _n in place of n.
    // append returns None, which lets "or" go on to the store. The property l is added to Base
    // after a Base object was already made, and its setter stores nothing: the next object has
    // only n, so whatever was worked out for the class before must not be used unchanged.
    run(R"(
seen = []
class Sub(m.Base):
    n = property(lambda self: self.__dict__["_n"], lambda self, v: seen.append(v) or self.__dict__.__setitem__("_n", v))
first = (list(m.Base().__dict__), list(Sub().__dict__))
m.Base.l = property(lambda self: "l", lambda self, v: seen.append("l"))
later = list(m.Base().__dict__)
result = (first, later, seen)
)",
        l);
    EXPECT_EQ(py::repr(l["result"]).cast<std::string>(),
              "((['n', 'l'], ['_n', 'l']), ['n'], [None, 'l'])");
}

// A class counter set by every constructor keeps the table's plan; real
// changes of the class are still seen, and plans made anew for a changed
// class do not pile up.
TEST(Defaults, ClassCountersAndOtherClassChanges) {
    auto m = fresh_module("vk_t_defaults_counter");
    static const vk::Attr kTable[] = {{"n", vk::Def::None}, {"l", vk::Def::List}};
    auto table = std::make_shared<const vk::Defaults>(kTable);
    vk::ClassBuilder b(m, "Counted");
    b.attr("count", py::int_(0));
    // The constructor changes its own class each time. The class is taken from the object, and the
    // table is named in the last argument because its plan is to survive this write.
    b.def_self("__init__", [table](py::handle self) {
        table->apply(self);
        py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
        vk::Defaults::set_class_value(cls, vk::intern("count"),
                                      py::object(cls.attr("count")) + py::int_(1), {table.get()});
    });
    b.finish();
    py::dict l;
    l["m"] = m;
    // The first ten rounds let one-time allocations happen before the blocks are counted. One plan
    // left behind per object would add at least 4000 blocks, far over the limit of 1000. The final
    // count is 10 + 10 + 4000 = 4020, starting from the 10 assigned by the script.
    run(R"(
import sys
seen = []
first = (list(m.Counted().__dict__), list(m.Counted().__dict__))
m.Counted.n = property(lambda self: "n", lambda self, v: seen.append(v))
second = list(m.Counted().__dict__)
del m.Counted.n
third = list(m.Counted().__dict__)
m.Counted.count = 10
def change_and_make(n):
    for i in range(n):
        m.Counted.other = i  # changes the class before every object
        m.Counted()
change_and_make(10)
before = sys.getallocatedblocks()
change_and_make(4000)
grown = sys.getallocatedblocks() - before
result = (first, second, third, seen, m.Counted.count, grown < 1000)
)",
        l);
    EXPECT_EQ(py::repr(l["result"]).cast<std::string>(),
              "((['n', 'l'], ['n', 'l']), ['l'], ['n', 'l'], [None], 4020, True)");
}

// Over values a base constructor set: names already there keep their place
// and take the table's value, the others follow in table order.
TEST(Defaults, OverValuesSetBefore) {
    auto m = fresh_module("vk_t_defaults_over");
    static const vk::Attr kTable[] = {
        {"a", vk::Def::Zero}, {"l", vk::Def::List}, {"b", vk::Def::None}, {"seven", make_seven}};
    auto table = std::make_shared<const vk::Defaults>(kTable);
    vk::ClassBuilder b(m, "Over");
    // Stands in for a base constructor that ran first: b and seven are also in the table, x is
    // not. A dict keeps the place of a key that is written again, so the order becomes b, seven,
    // x, then the new a and l; b turns into None, seven into 7, and x stays 'base'.
    b.def_self("__init__", [table](py::handle self) {
        py::setattr(self, "b", py::str("base"));
        py::setattr(self, "seven", py::str("base"));
        py::setattr(self, "x", py::str("base"));
        table->apply(self);
    });
    b.finish();
    py::dict l;
    l["m"] = m;
    run("o, p = m.Over(), m.Over(); result = (list(o.__dict__.items()), o.l is p.l)", l);
    EXPECT_EQ(py::repr(l["result"]).cast<std::string>(),
              "([('b', None), ('seven', 7), ('x', 'base'), ('a', 0), ('l', [])], False)");
}

TEST(Defaults, NamesWrittenAsInTheClassBodyAreMangledForTheOwner) {
    auto m = fresh_module("vk_t_defaults_priv");
    // "__state" and "__items" are mangled. "__special__" ends in two underscores and "_one" begins
    // with a single one, so both stay as written.
    static const vk::Attr kTable[] = {{"__state", vk::Def::None},
                                      {"__special__", vk::Def::Zero},
                                      {"_one", vk::Def::False},
                                      {"__items", vk::Def::List}};
    vk::ClassBuilder b(m, "__Thing");
    // The owner's name is needed for the mangling. "__Thing" loses its leading underscores first,
    // so "__state" becomes "_Thing__state".
    vk::Defaults table(kTable, b.name());
    b.def_self("__init__", [table](py::handle self) { table.apply(self); });
    b.finish();
    py::dict l;
    l["m"] = m;
    run("result = list(getattr(m, '__Thing')().__dict__)", l);
    EXPECT_EQ(py::repr(l["result"]).cast<std::string>(),
              "['_Thing__state', '__special__', '_one', '_Thing__items']");
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Lives until RUN_ALL_TESTS has returned, so the tests' local Python objects are released
    // while the interpreter is still running.
    py::scoped_interpreter guard;
    return RUN_ALL_TESTS();
}
