// Condition trees and condition sets.
//
// A condition set is one test of a document or workflow value; whatever keeps
// the test from being made (a missing value, values that do not compare, a
// failed conversion) makes the set answer its `tolerant` value.  Values and
// comparisons are Python's own, so mixed kinds fail the way Python fails.
//
// A tree evaluates every set it holds once, replacing each by its result,
// then joins the results left to right; a tree is used up by its first
// evaluation.
#include <array>
#include <optional>
#include <string_view>

#include "ops_common.h"
#include "vk/log.h"
#include "vk/pyclass.h"
#include "vk/values.h"

namespace vkdoc::ops {

namespace {

// The private names behind the properties. A setter has to store under these, since assigning the
// plain name would call the setter again. Code that uses the plain name goes through the property
// and its checks on purpose.
const std::string kJunc = vk::mangle("VelkornConditionObject", "junc");
const std::string kItem = vk::mangle("VelkornConditionObject", "item");
const std::string kParam = vk::mangle("VelkornConditionSet", "param");
const std::string kTyp = vk::mangle("VelkornConditionSet", "typ");
const std::string kOperator = vk::mangle("VelkornConditionSet", "operator");
const std::string kValue = vk::mangle("VelkornConditionSet", "value");

const char* const kNoTarget = "No VelkornDocument / VelkornWorkflow";

bool is_set(py::handle v) { return is_instance(v, "VelkornConditionSet"); }
bool is_tree(py::handle v) { return is_instance(v, "VelkornConditionObject"); }
bool is_list(py::handle v) { return PyList_Check(v.ptr()); }
// Only real booleans count as results; 0 and 1 do not.
bool is_bool(py::handle v) { return PyBool_Check(v.ptr()); }

// `value.lower()` looked up among `words`; `fallback` when it is not there.
py::object pick_word(py::handle value, std::initializer_list<const char*> words,
                     const char* fallback) {
    // The comparison is exact apart from case: for a junction "OR" gives "or", while "xor" or "or
    // " gives the fallback "and". A value without `lower`, such as a number, raises out of the
    // setter.
    py::object low = value.attr("lower")();
    for (const char* w : words)
        if (compare(low, py::str(w), Py_EQ)) return low;
    return py::str(fallback);
}

// Asks for the exact class, so an instance of a subclass is refused too.
void check_target(py::handle doc) {
    if (!is_exactly(doc, "VelkornDocument") && !is_exactly(doc, "VelkornWorkflow"))
        vk::raise_with(PyExc_TypeError, kNoTarget);
}

// ---- condition set ----

// Operators after the value is set: numbers turn the text and counting
// operators into comparisons, counting needs a full text, state fields know
// only equal and not equal.
void normalise_operator(py::handle self) {
    // Called only from `_set_value`, so type and operator must be in place before the value is
    // assigned. Changing either of them later does not run these rules again.
    py::object value = get(self, kValue);
    py::object typ = get(self, kTyp);
    py::object op = get(self, kOperator);
    // `is` sees `op` by reference and `to` replaces it, so each block below works on what the one
    // before has left.
    auto is = [&](const char* w) { return compare(op, py::str(w), Py_EQ); };
    auto to = [&](const char* w) {
        op = py::str(w);
        set(self, kOperator, op);
    };
    // The exact checks leave out booleans, which are a subclass of int in Python. A number turns
    // "contains" into "=", so a count on the full text has to be given its number as text, such as
    // "3".
    if (PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr())) {
        if (is("is") || is("contains") || is("counts"))
            to("=");
        else if (is("isnot") || is("containsnot"))
            to("<>");
        else if (is("counts_more"))
            to(">");
        else if (is("counts_less"))
            to("<");
    }
    if (!compare(typ, py::str("ftx"), Py_EQ)) {
        if (is("counts"))
            to("=");
        else if (is("counts_more"))
            to(">");
        else if (is("counts_less"))
            to("<");
    }
    // Runs last because the blocks above may have just produced "<" or ">": for a state field
    // "counts_more" first becomes ">" and then "<>". "matching" passes unchanged and finds no test
    // in run_test.
    if (compare(typ, py::str("status"), Py_EQ)) {
        if (is("is") || is("contains"))
            to("=");
        else if (is("isnot") || is("containsnot") || is("<") || is(">") || is("<=") || is(">="))
            to("<>");
    }
}

// The result of one test, or nothing when no test was made.
using Answer = std::optional<bool>;

// -1 means "not an ordering". Callers must test for >= 0, because Py_LT is itself 0.
int ordering(std::string_view op) {
    if (op == "<") return Py_LT;
    if (op == "<=") return Py_LE;
    if (op == ">") return Py_GT;
    if (op == ">=") return Py_GE;
    return -1;
}

using vk::to_int;

// The full text is either a plain text or a VelkornFulltext holding one. With anything else no
// test is made, and execute() answers `tolerant`.
Answer test_fulltext(py::handle self, py::handle doc, std::string_view op, py::handle value) {
    py::object ftx = get(doc, "ftx");
    py::object t;
    if (is_text(ftx))
        t = ftx;
    else if (is_instance(ftx, "VelkornFulltext"))
        t = get(ftx, "text");
    else
        return std::nullopt;
    if (op == "=" || op == "is") return compare(t, value, Py_EQ);
    if (op == "<>" || op == "isnot") return compare(t, value, Py_NE);
    if (int o = ordering(op); o >= 0) return compare(t, value, o);
    if (op == "contains") return contains(t, value);
    if (op == "containsnot") return !contains(t, value);
    if (op == "counts" || op == "counts_more" || op == "counts_less") {
        // Here `param` is the text to count and `value` the number to compare with: param "tax",
        // value "2" and "counts_more" hold from the third "tax" on. A value that is no number
        // raises, which execute() turns into `tolerant`.
        py::object n = t.attr("count")(get(self, kParam));
        int o = op == "counts" ? Py_EQ : op == "counts_more" ? Py_GT : Py_LT;
        return compare(n, to_int(value), o);
    }
    if (op == "matching" || op == "notmatching") {
        // The value is the pattern. `match` looks only at the start of the text, so a hit further
        // on needs a pattern that covers what comes before it.
        bool hit = !module_attr("re").attr("match")(value, t).is_none();
        return op == "matching" ? hit : !hit;
    }
    return std::nullopt;
}

// X against the test value for field, document and workflow values.
Answer compare_value(py::handle x, std::string_view op, py::handle value) {
    // A list as test value turns equality into membership: against ["a", "b"] the value "a"
    // satisfies "=" and fails "<>". The orderings below compare with the list as it is.
    const bool in_list = exact_list(value);
    if (op == "=" || op == "is") return in_list ? contains(value, x) : compare(x, value, Py_EQ);
    if (op == "<>" || op == "isnot")
        return in_list ? !contains(value, x) : compare(x, value, Py_NE);
    if (int o = ordering(op); o >= 0) return compare(x, value, o);
    if (op == "contains" || op == "containsnot") {
        // Three cases: a test value that is a list is searched for x; an x that is a list is
        // searched element by element; otherwise Python's `in` decides and raises if x is no
        // container.
        bool found;
        if (in_list) {
            found = contains(value, x);
        } else if (exact_list(x)) {
            found = false;
            for (py::handle el : x) {
                // Text elements are searched for the value, others must equal it: ["invoice 7",
                // 12] contains "voice". An empty list contains nothing, so "containsnot" holds for
                // it.
                found = is_text(el) ? contains(el, value) : compare(el, value, Py_EQ);
                if (found) break;
            }
        } else {
            found = contains(x, value);
        }
        return op == "contains" ? found : !found;
    }
    return std::nullopt;
}

Answer run_test(py::handle self, py::handle doc) {
    py::object typ_o = get(self, kTyp);
    py::object op_o = get(self, kOperator);
    // A set without type or operator makes no test.
    if (!is_text(typ_o) || !is_text(op_o)) return std::nullopt;
    const std::string typ = typ_o.cast<std::string>();
    const std::string op = op_o.cast<std::string>();
    py::object value = get(self, kValue);
    py::object param = get(self, kParam);

    if (typ == "ftx") return test_fulltext(self, doc, op, value);
    if (typ == "field") {
        py::object fields = get(doc, "fields");
        // A missing field is no answer rather than false, so "<>" on it gives `tolerant` too.
        if (!contains(fields, param)) return std::nullopt;
        return compare_value(get(fields[param], "value"), op, value);
    }
    if (typ == "status") {
        // The version decides which attribute holds the state fields. The look-up compares with
        // Python's equality, so 3.0 counts as 3; a version outside these makes no test.
        py::object version = get(doc, "version");
        py::object d;
        if (contains(py::make_tuple(3, 35, "3.0"), version))
            d = get(doc, "statusdict");
        else if (compare(version, py::int_(36), Py_EQ))
            d = get(doc, "statefields");
        else
            return std::nullopt;
        if (!contains(d, param)) return std::nullopt;
        py::object x = get(d[param], "value");
        // Unlike compare_value, a list as test value is compared as a whole here and not searched.
        if (op == "=" || op == "is") return compare(x, value, Py_EQ);
        if (op == "<>" || op == "isnot") return compare(x, value, Py_NE);
        return std::nullopt;
    }
    if (typ == "document") {
        // The name may be a private one: it is looked up under the mangled
        // names too, and the name found is kept on the set.
        py::object table = get(doc, "__dict__");
        if (!contains(table, param)) {
            // Mangling an empty name gives just the class prefix, so "title" is tried as
            // "_VelkornDocument__title" and then under the base class. The document's own name
            // wins if both exist.
            py::object own = py::str(vk::mangle("VelkornDocument", "")) + py::str(param);
            py::object base = py::str(vk::mangle("VelkornBaseObject", "")) + py::str(param);
            if (contains(table, own))
                set(self, "param", own);
            else if (contains(table, base))
                set(self, "param", base);
            else
                return std::nullopt;
            // Read again, because the name found was stored through the `param` property and the
            // next line needs what the set now holds.
            param = get(self, kParam);
        }
        return compare_value(table[param], op, value);
    }
    if (typ == "workflow") {
        py::object table = get(doc, "__dict__");
        if (!contains(table, param)) return std::nullopt;
        const std::string name = is_text(param) ? param.cast<std::string>() : std::string();
        // These tests change the workflow: every evaluation moves the counter on, so executing a
        // set merely to look at its result shifts the cycle.
        if ((op == "=" || op == "is") &&
            (name == "doc_counter" || name == "usr_counter" || name == "grp_counter")) {
            // Every N-th evaluation holds: the counter runs up to N - 1, then
            // starts again.
            py::object n = to_int(value);
            py::object counter = get(doc, name.c_str());
            py::object limit =
                py::reinterpret_steal<py::object>(PyNumber_Subtract(n.ptr(), py::int_(1).ptr()));
            if (!limit) throw py::error_already_set();
            // ">=" and not "=", so a counter already past the limit, for instance after N was
            // lowered, starts again instead of running on.
            if (compare(counter, limit, Py_GE)) {
                set(doc, name.c_str(), py::int_(0));
                return true;
            }
            py::object next =
                py::reinterpret_steal<py::object>(PyNumber_Add(counter.ptr(), py::int_(1).ptr()));
            if (!next) throw py::error_already_set();
            set(doc, name.c_str(), next);
            return false;
        }
        return compare_value(table[param], op, value);
    }
    return std::nullopt;
}

// ---- condition tree ----

py::object item_of(py::handle tree) { return get(tree, "item"); }

vk::Logger tree_log(py::handle self) { return vk::Logger(get(self, "log")); }

void resolve(py::handle self, py::handle item, py::handle doc) {
    const vk::Logger log = tree_log(self);
    if (is_list(item)) {
        // Only the items of the elements are replaced, never the list's own entries, so the loop
        // can run over the list itself.
        for (py::handle e : py::reinterpret_borrow<py::list>(item)) {
            if (is_list(item_of(e))) {
                log.debug("_resolve: %s", e);
                // Goes through the Python method, so an override in a subclass is honoured. The
                // nested item stays a list whose sets have been replaced; interpret() joins it
                // later.
                self.attr("_resolve")(item_of(e), doc);
                log.debug("_resolved: %s", item_of(e));
            }
            if (is_set(item_of(e))) {
                log.debug("execute %s", e);
                // The answer is stored through the `item` property, which refuses values such as
                // None. If `tolerant` is such a value, the set stays where it is and interpret()
                // passes over it.
                py::object r = item_of(e).attr("execute")(doc);
                set(e, "item", r);
                log.debug("executed %s", r);
            }
        }
    } else if (is_set(item)) {
        log.debug("execute set %s", item);
        py::object r = item.attr("execute")(doc);
        set(self, "item", r);
        log.debug("executed set %s", item);
    }
}

// Unlike a condition set, a tree does not fall back to a `tolerant` value: this error reaches the
// caller of execute().
[[noreturn]] void no_result(py::handle what) {
    vk::raise_format(PyExc_RuntimeError, "condition %R yields no result", what.ptr());
}

py::object interpret(py::handle self, py::handle item) {
    // Anything else, such as None for a tree without an item, simply counts as false.
    if (!is_tree(item) && !is_set(item) && !is_list(item) && !is_bool(item))
        return py::bool_(false);
    py::object r;  // unset until a result is there
    if (is_list(item)) {
        py::list l = py::reinterpret_borrow<py::list>(item);
        for (py::handle e : l) {
            // The result of a nested list replaces that list on its tree, so the nested level is
            // used up as well.
            if (is_list(item_of(e))) set(e, "item", self.attr("_interpret")(item_of(e)));
            py::object b = item_of(e);
            if (!is_bool(b)) continue;
            // The first element starts the result and its own junction is ignored. Later ones join
            // strictly in order, without precedence: true, "or" true, "and" false gives false.
            if (compare(l.attr("index")(e), py::int_(0), Py_EQ)) {
                r = b;
                continue;
            }
            py::object junc = get(e, "junc");
            auto is = [&](const char* w) { return compare(junc, py::str(w), Py_EQ); };
            if (!(is("and") || is("or") || is("not"))) continue;
            // Reached when the first element gave no boolean, so there is nothing on the left to
            // join with.
            if (!r) no_result(item);
            // "not" joins as "and not": true followed by "not" false stays true.
            const bool rv = truthy(r), bv = truthy(b);
            if (is("and"))
                r = py::bool_(rv && bv);
            else if (is("or"))
                r = py::bool_(rv || bv);
            else
                r = py::bool_(rv && !bv);
        }
    } else if (is_bool(item)) {
        // A single result is taken with the tree's own junction: "and" hands it on, "not" reverses
        // it, and "or" gives true whatever it was.
        py::object junc = get(self, "junc");
        const bool b = truthy(item);
        if (compare(junc, py::str("and"), Py_EQ))
            r = py::bool_(b);
        else if (compare(junc, py::str("or"), Py_EQ))
            r = py::bool_(true);
        else if (compare(junc, py::str("not"), Py_EQ))
            r = py::bool_(!b);
    }
    // An empty list, or one in which no element gave a boolean, ends here.
    if (!r) no_result(item);
    tree_log(self).debug("return %s", r);
    return r;
}

}  // namespace

// The constructor assigns through the properties, so their rules hold from the start: a junction
// of None becomes "and", and a list is filtered.
void VelkornConditionObject(vk::ClassBuilder& b) {
    b.def(
        "__init__",
        [](py::object self, py::object junc, py::object item) {
            set(self, "junc", junc);
            set(self, "item", item);
        },
        py::arg("junc") = py::none(), py::arg("item") = py::none());
    b.def("__str__", [](py::object self) {
        return vk::pformat(py::str("(%s , %s)"), py::make_tuple(get(self, "junc"), item_of(self)));
    });
    const vk::Accessor get_junc = getter(b, "_get_junc", kJunc.c_str());
    const vk::Accessor set_junc = b.accessor(
        "_set_junc",
        [](py::object self, py::object value) {
            set(self, kJunc,
                value.is_none() ? py::object(py::str("and"))
                                : pick_word(value, {"and", "or", "not"}, "and"));
        },
        py::arg("value"));
    const vk::Accessor get_item = getter(b, "_get_item", kItem.c_str());
    // A set or a boolean is kept; of a list only the trees and sets; anything
    // else leaves the item as it was.
    const vk::Accessor set_item = b.accessor(
        "_set_item",
        [](py::object self, py::object value) {
            if (is_set(value) || is_bool(value)) {
                set(self, kItem, value);
            } else if (is_list(value)) {
                // The kept elements go into a new list, so the caller's list is not tied to the
                // tree. The elements themselves are shared, and evaluation changes them.
                py::list kept;
                for (py::handle e : value)
                    if (is_tree(e) || is_set(e)) kept.append(e);
                set(self, kItem, kept);
            }
        },
        py::arg("value"));
    b.def(
        "execute",
        [](py::object self, py::object doc) {
            check_target(doc);
            // Resolving must come first, since interpret() counts only booleans. The item is then
            // read again, because a single set has been replaced by its result on the tree itself.
            self.attr("_resolve")(item_of(self), doc);
            py::object r = self.attr("_interpret")(item_of(self));
            const vk::Logger log = tree_log(self);
            log.debug("result: %s", r);
            log.debug("-----------------------");
            return r;
        },
        py::arg("_doc"));
    b.def(
        "_resolve",
        [](py::object self, py::object item, py::object doc) -> py::object {
            // False only says that there was nothing to evaluate, as for a boolean item; execute()
            // ignores it.
            if (!is_set(item) && !is_list(item)) return py::bool_(false);
            resolve(self, item, doc);
            return py::none();
        },
        py::arg("_item"), py::arg("_doc"));
    b.def("_interpret", &interpret, py::arg("_item"));
    b.properties({{"junc", get_junc, set_junc}, {"item", get_item, set_item}});
}

void VelkornConditionSet(vk::ClassBuilder& b) {
    // The order of the assignments matters: the setters of `param` and `value` read `ignorecase`,
    // and the setter of `value` adjusts the operator by the type, so both have to be there before
    // it.
    b.def(
        "__init__",
        [](py::object self, py::object param, py::object type, py::object op, py::object value,
           py::object tolerant, py::object ignorecase) {
            set(self, "ignorecase", ignorecase);
            set(self, "param", param);
            set(self, "type", type);
            set(self, "operator", op);
            set(self, "value", value);
            set(self, "tolerant", tolerant);
        },
        py::arg("param") = py::none(), py::arg("type") = py::none(),
        py::arg("operator") = py::none(), py::arg("value") = py::none(),
        py::arg("tolerant") = false, py::arg("ignorecase") = false);
    b.def("__str__", [](py::object self) {
        return vk::pformat(py::str("condition: %s (%s) %s %s"),
                           py::make_tuple(get(self, kParam), get(self, kTyp), get(self, kOperator),
                                          get(self, kValue)));
    });
    const vk::Accessor set_param = b.accessor(
        "_set_param",
        [](py::object self, py::object value) {
            // The text form is assigned through the property, which enters this setter once more,
            // now with a text, so `ignorecase` applies to it too. None becomes the text "None".
            if (!is_text(value)) {
                set(self, "param", py::str(value));
                return;
            }
            if (truthy(get(self, "ignorecase"))) value = value.attr("lower")();
            set(self, kParam, value);
        },
        py::arg("value"));
    const vk::Accessor get_param = getter(b, "_get_param", kParam.c_str());
    // None stays None and switches the test off, while an unknown word becomes "ftx", a test of
    // the full text.
    const vk::Accessor set_typ = b.accessor(
        "_set_typ",
        [](py::object self, py::object value) {
            set(self, kTyp,
                value.is_none()
                    ? py::object(py::none())
                    : pick_word(value, {"ftx", "field", "status", "document", "workflow"}, "ftx"));
        },
        py::arg("value"));
    const vk::Accessor get_typ = getter(b, "_get_typ", kTyp.c_str());
    // An unknown operator becomes "=". The word is stored as given here; it is fitted to type and
    // value only when the value is set.
    const vk::Accessor set_operator = b.accessor(
        "_set_operator",
        [](py::object self, py::object value) {
            set(self, kOperator,
                value.is_none() ? py::object(py::none())
                                : pick_word(value,
                                            {"<", "=", ">", "<>", "<=", ">=", "is", "isnot",
                                             "contains", "containsnot", "counts", "counts_more",
                                             "counts_less", "matching", "notmatching"},
                                            "="));
        },
        py::arg("value"));
    const vk::Accessor get_operator = getter(b, "_get_operator", kOperator.c_str());
    const vk::Accessor set_value = b.accessor(
        "_set_value",
        [](py::object self, py::object value) {
            // Only a text is lower-cased; texts inside a list keep their case.
            if (truthy(get(self, "ignorecase")) && is_text(value)) value = value.attr("lower")();
            set(self, kValue, value);
            // Must follow the store above, as it reads the value back from the set.
            normalise_operator(self);
        },
        py::arg("value"));
    const vk::Accessor get_value = getter(b, "_get_value", kValue.c_str());
    b.def(
        "execute",
        [](py::object self, py::object doc) -> py::object {
            check_target(doc);
            // The type is overwritten on the set itself, so it remains "workflow" after this call.
            // The check of the target stands outside the try, so a wrong target raises instead of
            // giving `tolerant`.
            if (is_exactly(doc, "VelkornWorkflow")) set(self, "type", py::str("workflow"));
            Answer a;
            // An exception leaves `a` empty, which is the same state as a test that could not be
            // made. Errors from Python and from C++ conversions thus both end in `tolerant`.
            try {
                a = run_test(self, doc);
            } catch (py::error_already_set& e) {
                vk::recover(e);
            } catch (const std::exception&) {
            }
            // Asks whether there is an answer, not what it is: a test that came out false returns
            // False and is not replaced by `tolerant`.
            if (a) return py::bool_(*a);
            return get(self, "tolerant");
        },
        py::arg("_doc"));
    b.properties({{"param", get_param, set_param},
                  {"type", get_typ, set_typ},
                  {"operator", get_operator, set_operator},
                  {"value", get_value, set_value}});
}

}  // namespace vkdoc::ops
